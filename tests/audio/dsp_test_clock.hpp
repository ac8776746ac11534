#pragma once
// Clocks the tests set by hand: for the level throttle, and for the mixer
// over simulated hours.
#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace velmira::testing {

class ManualClock final : public Clock {
 public:
  // Wall time in milliseconds since 1970 (may be negative: before 1970).
  std::int64_t wall_ms = 1'700'000'000'000;

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(wall_ms));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms));
  }
};

// Steady time in microseconds, as finely as arrivals are simulated.
class MicrosecondClock final : public Clock {
 public:
  std::int64_t steady_us = 0;

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(steady_us));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(steady_us));
  }
};

}  // namespace velmira::testing
