#include "platform/write_all.hpp"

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

}  // namespace velmira
