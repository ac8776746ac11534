/*
 * Checks whether a TCP listener answers at host:port within a time limit. resolve builds the
 * address list, and connect_within opens a non-blocking socket, waits with poll for it to become
 * writable, then reads the socket error. Socket closes the descriptor on every return path.
 */
#include "models/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velmira {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr resolve(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always a decimal port string, so AI_NUMERICSERV rules out any service-name
  // lookup.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &out) != 0) return nullptr;
  return AddrInfoPtr(out);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connect_within(const addrinfo& addr, std::chrono::milliseconds timeout) {
  Socket sock(::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol));
  if (sock.fd() < 0) return false;
  if (::connect(sock.fd(), addr.ai_addr, addr.ai_addrlen) == 0) return true;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other errno fails the probe at
  // once.
  if (errno != EINPROGRESS) return false;
  pollfd pfd{sock.fd(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof(error);
  // A failed connect also makes the socket writable, so SO_ERROR decides: a refused port is
  // writable with ECONNREFUSED.
  return ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

bool tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  AddrInfoPtr addr = resolve(host, port, AI_NUMERICHOST);
  if (!addr) addr = resolve(host, port, 0);
  return addr && connect_within(*addr, timeout);
}

}  // namespace velmira
