/*
 * Serves a unix socket that accepts connections on a background thread and never reads or writes
 * them, so clients hang after connecting. accept_all keeps each accepted descriptor open in
 * connections_ under mutex_ and notifies changed_, which wait_for_connections waits on. The
 * destructor raises done_ to end the thread, joins it, then closes everything.
 */
#include "tests/support/silent_socket_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmira::testing {

Result<std::unique_ptr<SilentSocketServer>> SilentSocketServer::listen(const std::filesystem::path& socket) {
  std::unique_ptr<SilentSocketServer> s(new SilentSocketServer());
  s->path_ = socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, hence the >= test.
  if (socket.string().size() >= sizeof addr.sun_path) return Error{"socket path too long: " + socket.string()};
  std::strcpy(addr.sun_path, socket.c_str());
  s->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener_ < 0) return Error{fmt::format("socket: {}", std::strerror(errno))};
  ::unlink(socket.c_str());
  if (::bind(s->listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listener_, 16) != 0)
    return Error{fmt::format("cannot listen on {}: {}", socket.string(), std::strerror(errno))};
  s->thread_ = std::thread([raw = s.get()] { raw->accept_all(); });
  return s;
}

void SilentSocketServer::accept_all() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {done_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Once done_ is raised, a connection still pending is no longer accepted.
    if (fds[1].revents) return;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard<std::mutex> l(mutex_);
      connections_.push_back(c);
    }
    changed_.notify_all();
  }
}

SilentSocketServer::~SilentSocketServer() {
  done_.raise();
  if (thread_.joinable()) thread_.join();
  // No lock is needed here because the accepting thread has already been joined.
  for (int c : connections_) ::close(c);
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

bool SilentSocketServer::wait_for_connections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  // Counts every connection accepted so far; none is ever removed.
  return changed_.wait_for(l, timeout, [&] { return static_cast<int>(connections_.size()) >= n; });
}

}  // namespace velmira::testing
