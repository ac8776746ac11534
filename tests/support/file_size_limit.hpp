#pragma once
// A file size limit on the process, the way to give a test real short
// writes and refused writes on any filesystem, also as root.
#include <signal.h>
#include <sys/resource.h>

namespace velmira::testing {

// While alive, no file of the process may grow past `bytes`: a write that
// would is cut short at the limit, and the next one fails with "File too
// large" (EFBIG). SIGXFSZ, which would end the process, is ignored
// meanwhile. Every file counts, also those of ::testing::internal::Capture*,
// so a test keeps its files well above what it captures.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);  // back up to the hard limit, which needs no privilege
    ::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
};

}  // namespace velmira::testing
