#pragma once
// How a stop reaches a capture thread that is waiting for the sound server
// or is in the middle of a try to reach it: each running capture thread has
// a signal of its own, and every stop raises them all, so that the thread
// wakes at once instead of at its next look at CAPTURE_RUNNING or at the end
// of a device layer's deadline.
#include "platform/wake_signal.hpp"

namespace velmira {

// Registered for its lifetime; raised by the next stop.
class CaptureStopSignal {
 public:
  CaptureStopSignal();
  ~CaptureStopSignal();
  CaptureStopSignal(const CaptureStopSignal&) = delete;
  CaptureStopSignal& operator=(const CaptureStopSignal&) = delete;

  const WakeSignal& signal() const { return signal_; }

 private:
  WakeSignal signal_;
};

// Raises the signal of every registered capture thread. Called once
// CAPTURE_RUNNING has been cleared.
void raise_capture_stop_signals();

}  // namespace velmira
