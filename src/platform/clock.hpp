#pragma once
// Time behind an interface, so that rules about elapsed time are tested
// without waiting.
#include <chrono>

namespace velmira {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The real clocks.
const Clock& real_clock();

}  // namespace velmira
