#include "shell/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace velmira {
namespace {

void serve_connection(int fd, const ControlHandler& handler) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      Json request = Json::parse(line, nullptr, false);
      Json answer = request.is_discarded() ? Json{{"ok", false}, {"error", "request is not JSON"}} : handler(request);
      std::string out = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          close(fd);
          return;
        }
        sent += static_cast<size_t>(w);
      }
    }
  }
  close(fd);
}

}  // namespace

// The socket file we made, so that only it is ever removed again.
struct Bound {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
Bound BOUND;

// Binds `fd` at `path` with mode 0600 from the first moment the path exists:
// the socket is made and closed to others inside a fresh 0700 folder, then
// linked into place, which fails instead of replacing whatever has appeared
// at `path` meanwhile.
Status bind_private(int fd, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string dir = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".control-XXXXXX";
  if (!mkdtemp(dir.data())) return Status::failure(path + ": " + std::strerror(errno));
  const std::string inner = dir + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  Status result = ok_status();
  if (inner.size() >= sizeof addr.sun_path) {
    result = Status::failure("control socket path too long");
  } else {
    std::memcpy(addr.sun_path, inner.c_str(), inner.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(inner.c_str(), 0600) != 0 ||
        link(inner.c_str(), path.c_str()) != 0)
      result = Status::failure(path + ": " + std::strerror(errno));
    unlink(inner.c_str());
  }
  rmdir(dir.c_str());
  return result;
}

Status start_control_socket(const std::string& path, ControlHandler handler) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Status::failure("control socket path too long");
  // A socket left behind by an earlier run is replaced; anything else at
  // the path is not ours to delete.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Status::failure(path + " exists and is not a socket");
    if (unlink(path.c_str()) != 0) return Status::failure(path + ": " + std::strerror(errno));
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::failure(std::strerror(errno));
  if (Status bound = bind_private(fd, path); !bound) {
    close(fd);
    return bound;
  }
  if (listen(fd, 8) != 0 || lstat(path.c_str(), &st) != 0) {
    std::string text = std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return Status::failure(text);
  }
  BOUND = {path, st.st_dev, st.st_ino};
  static const bool removed_at_the_end = std::at_quick_exit(remove_control_socket) == 0;
  (void)removed_at_the_end;
  std::thread([fd, handler = std::move(handler)] {
    for (;;) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_connection, conn, handler).detach();
    }
  }).detach();
  return ok_status();
}

void remove_control_socket() {
  if (BOUND.path.empty()) return;
  struct stat st {};
  if (lstat(BOUND.path.c_str(), &st) == 0 && st.st_dev == BOUND.dev && st.st_ino == BOUND.ino)
    unlink(BOUND.path.c_str());
  BOUND = {};
}

}  // namespace velmira
