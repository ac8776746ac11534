#pragma once
// An unbounded multi-sender, single-receiver channel. Senders are counted:
// the channel closes when the last Sender is destroyed, and the receiver
// tells "closed" (no sender left and nothing queued) apart from "empty".
// When the Receiver is gone, send() reports that and drops the value.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmira {

enum class RecvStatus { Value, Empty, Closed };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status == Value
};

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> l(s_->mutex);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!s_) return;
    // Our reference keeps the state (and its mutex) alive until unlocked.
    auto s = std::move(s_);
    std::lock_guard<std::mutex> l(s->mutex);
    if (--s->senders == 0) s->ready.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->mutex);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> l(s_->mutex);
    s_->ready.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  // Waits until the deadline at most.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(s_->mutex);
    s_->ready.wait_until(l, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return status_locked();
  }
  Received<T> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  // Never waits.
  Received<T> try_recv() {
    std::unique_lock<std::mutex> l(s_->mutex);
    return status_locked();
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  Received<T> status_locked() {
    if (!s_->queue.empty()) return {RecvStatus::Value, pop_locked()};
    return {s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmira
