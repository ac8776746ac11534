#pragma once
// A one-way signal that wakes its waiters at once: once raised it stays
// raised. It is a file descriptor that becomes readable when raised, so that
// an event loop of a library (one that polls descriptors) can watch it too.
#include <chrono>

namespace velmira {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // From any thread; never blocks.
  void raise();
  bool raised() const;
  // Waits until raised, but no longer than `timeout`; answers raised().
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Readable once raised; -1 when the system had no descriptor to give, and
  // then wait_for only sleeps.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace velmira
