/*
 * Backs the signal with a non-blocking eventfd that raise adds to and nothing ever reads. The
 * counter therefore never returns to zero, and every later poll sees the descriptor readable.
 */
#include "platform/wake_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <thread>

namespace velmira {

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable; a full counter
  // is readable already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool WakeSignal::raised() const { return wait_for(std::chrono::milliseconds(0)); }

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  // The deadline is fixed, so after an interrupted poll the wait resumes with only the time left,
  // not the full timeout again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time truncates to whole milliseconds, and a passed deadline polls once with
    // zero.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace velmira
