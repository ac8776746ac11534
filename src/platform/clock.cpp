/*
 * Supplies the production Clock, whose readings come straight from the standard steady and system
 * clocks.
 */
#include "platform/clock.hpp"

namespace velmira {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& real_clock() {
  // A function-local static is built once, thread-safely, on first call and lives until exit.
  static const RealClock clock;
  return clock;
}

}  // namespace velmira
