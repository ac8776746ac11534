#include "shell/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Status start_control_socket(const std::string& path, ControlHandler handler) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Status::failure("control socket path too long");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::failure(std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0) {
    std::string text = std::strerror(errno);
    close(fd);
    return Status::failure(text);
  }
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

}  // namespace velmira
