/*
 * Tests Guarded's poisoning. An exception that leaves a section while a lock() handle is held
 * marks the value poisoned. Later locks and other threads see the mark, and the value keeps its
 * last write. A lock taken and released cleanly during another exception's unwinding does not
 * poison.
 */
#include "platform/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace velmira;

TEST(Guarded, ExceptionInsideTheLockedSectionPoisons) {
  Guarded<int> g(1);
  {
    auto v = g.lock();
    EXPECT_FALSE(v.poisoned());
    *v = 2;
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_THROW(
      {
        auto v = g.lock();
        *v = 3;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(g.is_poisoned());
  auto v = g.lock();
  EXPECT_TRUE(v.poisoned());
  EXPECT_EQ(*v, 3);  // the value stays as the failing section left it
}

TEST(Guarded, LockTakenWhileAnotherExceptionUnwindsDoesNotPoison) {
  Guarded<int> g;
  struct Probe {
    Guarded<int>* g;
    ~Probe() {
      auto v = g->lock();  // taken and released during unwinding, no failure inside
      *v = 5;
    }
  };
  try {
    // Probe's destructor runs while the outer exception unwinds this block.
    Probe p{&g};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(g.is_poisoned());
}

TEST(Guarded, PoisonFromAnotherThreadIsSeen) {
  Guarded<int> g;
  std::thread([&] {
    try {
      // The handle is destroyed by the throw on the other thread, before join returns.
      auto v = g.lock();
      throw 1;
    } catch (int) {
    }
  }).join();
  EXPECT_TRUE(g.lock().poisoned());
}
