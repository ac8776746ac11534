#include "platform/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmira {
namespace {

using Job = std::function<void()>;

// A fixed number of workers sharing one queue.
class FixedPool {
 public:
  explicit FixedPool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
  }
  void push(Job job) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> l(mutex_);
        ready_.wait(l, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
};

// Threads made on demand up to a cap; an idle one retires after a while.
class ElasticPool {
 public:
  ElasticPool(unsigned cap, std::chrono::seconds keep_alive) : cap_(cap), keep_alive_(keep_alive) {}
  void push(Job job) {
    std::unique_lock<std::mutex> l(mutex_);
    queue_.push_back(std::move(job));
    // A woken thread counts as idle until it has taken its job, so every
    // queued job needs an idle thread of its own; otherwise a job would wait
    // behind another one although the cap leaves room for a new thread.
    if (queue_.size() > idle_ && threads_ < cap_) {
      ++threads_;
      l.unlock();
      std::thread([this] { work(); }).detach();
    } else if (idle_ > 0) {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = ready_.wait_for(l, keep_alive_, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }
  const unsigned cap_;
  const std::chrono::seconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

class SharedRuntime final : public AsyncRuntime {
 public:
  // Some tasks hold a worker for long: the translation dispatcher for the
  // pipeline's life, a speech-model download for minutes. Even with both
  // downloads of one page running, a small machine keeps a worker free for
  // the window commands.
  SharedRuntime()
      : tasks_(std::max(4u, std::thread::hardware_concurrency())),
        blocking_(64, std::chrono::seconds(10)) {}
  void spawn_task(Job task) override { tasks_.push(std::move(task)); }
  void spawn_blocking_job(Job job) override { blocking_.push(std::move(job)); }

 private:
  FixedPool tasks_;
  ElasticPool blocking_;
};

}  // namespace

AsyncRuntime& shared_async_runtime() {
  // Never destroyed: its detached workers may still run while the process exits.
  static AsyncRuntime* runtime = new SharedRuntime();
  return *runtime;
}

}  // namespace velmira
