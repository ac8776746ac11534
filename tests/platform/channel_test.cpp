/*
 * Tests the channel pair from make_channel. Every copy of a Sender feeds one queue that the
 * Receiver drains in order. recv blocks until a value comes and returns nullopt once all senders
 * are gone and the queue is empty. try_recv, recv_for and recv_until report Value, Empty or
 * Closed, so a caller can tell a timeout from a closed channel. send returns false once the
 * receiver is gone.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace velmira;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenClosesWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  {
    // A copy is a second live sender, so the channel stays open while either copy lives.
    Sender<int> second = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(second.send(2));
    // Both second and dropped are destroyed at the closing brace, and that is when the channel
    // closes.
    Sender<int> dropped = std::move(tx);  // the moved-from sender counts for nothing
  }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  // With no sender left and the queue drained, recv returns nullopt instead of blocking.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, DeadlineReceiveTellsEmptyFromClosed) {
  auto [tx, rx] = make_channel<int>();
  // Nothing is queued and a sender still lives, so the wait times out as Empty with no value.
  auto r = rx.recv_for(20ms);
  EXPECT_EQ(r.status, RecvStatus::Empty);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  tx.send(7);
  r = rx.recv_for(20ms);
  ASSERT_EQ(r.status, RecvStatus::Value);
  EXPECT_EQ(*r.value, 7);
  { auto gone = std::move(tx); }
  // Once the last sender goes, the deadline wait reports Closed, not Empty.
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);
}

TEST(Channel, DeadlineReceiveWakesWhenLastSenderDropsWhileWaiting) {
  auto [tx, rx] = make_channel<int>();
  // The only sender lives in the thread and is dropped after 30 ms, so the waiter must be woken by
  // the close and not by its 10 s deadline.
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    auto gone = std::move(s);
  });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).status, RecvStatus::Closed);
  t.join();
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
  auto [tx, rx] = make_channel<std::string>();
  tx.send("a");
  { auto gone = std::move(tx); }
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Value);
  EXPECT_EQ(*r.value, "a");
  // Closed is reported only after the queued value has been taken.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto pair = make_channel<int>();
  Sender<int> tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  // With the receiver destroyed, send returns false.
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([s = tx, t]() mutable {
      for (int i = 0; i < 1000; ++i) s.send(t * 1000 + i);
    });
  { auto gone = std::move(tx); }
  std::vector<int> seen(8000, 0);
  int count = 0;
  while (auto v = rx.recv()) {
    ++seen[*v];
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 8000);
  // Every value arrived exactly once: none lost, none duplicated.
  for (int s : seen) EXPECT_EQ(s, 1);
}

// The last sender may be the last owner of the channel: dropping it after the
// receiver is gone must not touch the freed state (ThreadSanitizer sees it).
TEST(Channel, LastSenderOutlivingTheReceiverReleasesCleanly) {
  for (int i = 0; i < 100; ++i) {
    auto pair = make_channel<int>();
    Sender<int> tx = std::move(pair.first);
    // The receiver is destroyed on another thread and joined, which leaves tx as the channel's
    // only holder.
    std::thread t([rx = std::move(pair.second)]() mutable { auto gone = std::move(rx); });
    t.join();
    EXPECT_FALSE(tx.send(i));
    { auto gone = std::move(tx); }
  }
}
