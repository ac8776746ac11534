#pragma once
// A value behind a mutex that carries a poisoned mark: when an exception
// escapes a section that holds the lock, the mark is set and never cleared.
// Callers decide what a poisoned lock means for them; nobody fails on it.
#include <exception>
#include <mutex>
#include <utility>

namespace velmira {

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    // True when an earlier holder left the lock through an exception.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), was_poisoned_(owner->poisoned_),
          exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    bool was_poisoned_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(this); }
  bool is_poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // written and read only under mutex_
};

// A poisonable lock without a value (for example the transcript file lock).
struct Empty {};
using PoisonableMutex = Guarded<Empty>;

}  // namespace velmira
