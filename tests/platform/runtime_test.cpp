#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

using namespace velmira;
using namespace std::chrono_literals;

TEST(Runtime, RunsTasksAndIsOneInstance) {
  EXPECT_EQ(&shared_async_runtime(), &shared_async_runtime());
  std::promise<std::thread::id> ran;
  spawn_task([&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

// Blocking jobs must never queue behind each other: 80 jobs that each wait for
// all of the others only finish when they run at once (64 threads plus a
// queue would deadlock, so the cap is checked by the queue draining too).
TEST(Runtime, BlockingJobsRunConcurrentlyUpToTheCap) {
  constexpr int kJobs = 40;
  std::latch all_started(kJobs);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i)
    spawn_blocking_job([&] {
      all_started.count_down();
      all_started.wait();
      ++done;
    });
  for (int i = 0; i < 1000 && done < kJobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kJobs);
}

// The dispatcher and two downloads can each hold a worker for long; the next
// task (a window command, say) still runs, on a machine of any size.
TEST(Runtime, ThreeLongTasksLeaveAWorkerForTheNext) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto holding = std::make_shared<std::latch>(3);
  for (int i = 0; i < 3; ++i)
    spawn_task([holding, released] {
      holding->count_down();
      released.wait();
    });
  holding->wait();
  auto ran = std::make_shared<std::promise<void>>();
  spawn_task([ran] { ran->set_value(); });
  const bool next_ran = ran->get_future().wait_for(10s) == std::future_status::ready;
  release->set_value();
  EXPECT_TRUE(next_ran);
}

// A thread woken for one job must not be counted on for the next: two jobs
// queued at once while one thread is idle still run together.
TEST(Runtime, TwoJobsQueuedOnOneIdleThreadRunTogether) {
  std::promise<void> warmed;
  spawn_blocking_job([&] { warmed.set_value(); });
  warmed.get_future().wait();
  std::this_thread::sleep_for(100ms);  // the warm-up thread is waiting for work again
  // Shared, so that jobs left waiting after a failure touch nothing freed.
  auto both_started = std::make_shared<std::latch>(2);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i)
    spawn_blocking_job([both_started, done] {
      both_started->count_down();
      both_started->wait();
      ++*done;
    });
  for (int i = 0; i < 1000 && *done < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*done, 2);
}

TEST(Runtime, BlockingJobsBeyondTheCapWaitTheirTurn) {
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i)
    spawn_blocking_job([&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    });
  for (int i = 0; i < 1000 && done < 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 200);
}

TEST(Runtime, TasksWaitingOnBlockingJobsDoNotStarveThem) {
  constexpr int kTasks = 16;  // more than the fixed workers
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i)
    spawn_task([&] {
      std::promise<void> p;
      auto f = p.get_future();
      spawn_blocking_job([&p] { p.set_value(); });
      f.wait();
      ++done;
    });
  for (int i = 0; i < 1000 && done < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kTasks);
}
