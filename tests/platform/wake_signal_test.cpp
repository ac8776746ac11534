#include "platform/wake_signal.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmira {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, AWaiterWakesWhenAnotherThreadRaisesIt) {
  WakeSignal signal;
  ASSERT_GE(signal.fd(), 0);
  EXPECT_FALSE(signal.wait_for(20ms)) << "raised before anyone raised it";
  std::thread raiser([&] { signal.raise(); });
  // Far longer than the raise takes: a waiter that only slept would fail.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(signal.wait_for(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  raiser.join();
  // It stays raised, for every later waiter and for poll() on its descriptor.
  EXPECT_TRUE(signal.raised());
  signal.raise();
  EXPECT_TRUE(signal.wait_for(0ms));
  pollfd p{signal.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

}  // namespace
}  // namespace velmira
