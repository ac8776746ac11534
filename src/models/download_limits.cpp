/*
 * Keeps the low-speed window in an atomic read on each call, so tests may shorten it while
 * downloads run.
 */
#include "models/download_limits.hpp"

#include <atomic>

namespace velmira {
namespace {

std::atomic<long> LOW_SPEED_WINDOW_SECONDS{30};

}  // namespace

LowSpeedLimit download_low_speed_limit() {
  return {1024, std::chrono::seconds(LOW_SPEED_WINDOW_SECONDS.load())};
}

void set_download_low_speed_window_for_testing(std::chrono::seconds window) {
  LOW_SPEED_WINDOW_SECONDS.store(static_cast<long>(window.count()));
}

}  // namespace velmira
