#pragma once
// Worker threads made on demand up to a cap, sharing one queue of jobs. The
// run time's two pools are of this kind.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace velmira {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // Without `keep_alive` a thread stays for the process; with it, a thread
  // idle that long retires.
  WorkerPool(unsigned cap, std::optional<std::chrono::milliseconds> keep_alive);
  // Lets the queued jobs finish, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` and starts a thread for it when no idle one is left for it
  // and the cap leaves room. A thread that cannot be created is reported on
  // standard error and not counted; the job then waits for a thread already
  // in the pool or, with none there, is taken back and the std::system_error
  // is thrown to the caller.
  //
  // A job that throws ends with one line on standard error; its thread goes
  // on with the next job.
  void push(Job job);

 private:
  void work();

  const unsigned cap_;
  const std::optional<std::chrono::milliseconds> keep_alive_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<Job> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmira
