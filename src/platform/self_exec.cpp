#include "platform/self_exec.hpp"

#include <limits.h>
#include <unistd.h>

namespace velmira {

void exec_self(char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return;
  // The running file itself, not argv[0], which may be a bare name on PATH;
  // by its real path, since the process takes its name (ps, top) from the
  // file it runs and "/proc/self/exe" would name it "exe".
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  ::execv(path, argv);
}

}  // namespace velmira
