#include "platform/write_all.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmira {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure(std::system_category().message(errno));
    if (n == 0) return Status::failure("write accepted no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status append_whole(int fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::failure(std::system_category().message(errno));
  Status written = write_all(fd, bytes);
  // Only a regular file has a length to go back to; a piece left behind
  // when even that fails is past mending here.
  if (!written && S_ISREG(st.st_mode)) (void)::ftruncate(fd, st.st_size);
  return written;
}

}  // namespace velmira
