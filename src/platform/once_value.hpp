#pragma once
// A process-wide value that is set at most once; a second set keeps the first.
#include <atomic>
#include <mutex>
#include <optional>

namespace velmira {

template <typename T>
class OnceValue {
 public:
  // Returns false (and keeps the first value) when already set.
  bool set(T value) {
    std::lock_guard<std::mutex> l(mutex_);
    if (set_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    set_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or nullptr while unset. The pointer stays valid for the life of the object.
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Tests only: forget the value. Not safe while readers run.
  void reset_for_tests() {
    std::lock_guard<std::mutex> l(mutex_);
    set_.store(false);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::optional<T> value_;
};

}  // namespace velmira
