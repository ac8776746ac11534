#include "platform/worker_pool.hpp"

#include <unistd.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "platform/write_all.hpp"

namespace velmira {
namespace {

void report(const std::string& text) { (void)write_all(STDERR_FILENO, text + '\n'); }

// A failing job must not take the process with it: the job alone ends.
void run_guarded(const WorkerPool::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    report(std::string("[runtime] a job ended with an uncaught exception: ") + e.what());
  } catch (...) {
    report("[runtime] a job ended with an uncaught exception of unknown type");
  }
}

}  // namespace

WorkerPool::WorkerPool(unsigned cap, std::optional<std::chrono::milliseconds> keep_alive)
    : cap_(cap), keep_alive_(keep_alive) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> l(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(l, [&] { return threads_ == 0; });
}

void WorkerPool::push(Job job) {
  std::unique_lock<std::mutex> l(mutex_);
  queue_.push_back(std::move(job));
  std::string failure;
  // A woken thread counts as idle until it has taken its job, so every
  // queued job needs an idle thread of its own; otherwise a job would wait
  // behind another one although the cap leaves room for a new thread.
  if (queue_.size() > idle_ && threads_ < cap_) {
    ++threads_;
    try {
      // Made under the lock: the new thread waits for it, and after a failure
      // the job is still the last one queued.
      std::thread([this] { work(); }).detach();
      return;
    } catch (const std::system_error& e) {
      --threads_;
      failure = std::string("[runtime] cannot start a worker thread: ") + e.what();
      if (threads_ == 0) {  // nothing would ever run the job
        Job refused = std::move(queue_.back());
        queue_.pop_back();
        l.unlock();
        report(failure);
        throw;
      }
    }
  }
  if (idle_ > 0) ready_.notify_one();
  l.unlock();
  if (!failure.empty()) report(failure);
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto has_work = [&] { return !queue_.empty() || stopping_; };
      bool woke = true;
      if (keep_alive_)
        woke = ready_.wait_for(l, *keep_alive_, has_work);
      else
        ready_.wait(l, has_work);
      --idle_;
      if (!woke || queue_.empty()) break;
    }
    {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      run_guarded(job);
    }
    l.lock();
  }
  if (--threads_ == 0) ended_.notify_all();
}

}  // namespace velmira
