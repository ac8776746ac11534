#pragma once
// The shared asynchronous run time: a fixed pool of workers for tasks and
// asynchronous commands, and an elastic pool for blocking jobs (threads are
// created on demand up to a cap and retire after a while idle). A task that
// waits (on a channel, say) simply holds its worker. A task or job that
// throws ends alone, with one line on standard error.
#include <cstddef>
#include <functional>

namespace velmira {

class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // Runs `task` on one of the fixed workers.
  virtual void spawn_task(std::function<void()> task) = 0;
  // Runs `job` on the blocking pool, never waiting for a free fixed worker.
  // Either call throws std::system_error when its pool has no thread and
  // cannot create one.
  virtual void spawn_blocking_job(std::function<void()> job) = 0;
};

// Created on first use, lives for the process.
AsyncRuntime& shared_async_runtime();

inline void spawn_task(std::function<void()> task) {
  shared_async_runtime().spawn_task(std::move(task));
}
inline void spawn_blocking_job(std::function<void()> job) {
  shared_async_runtime().spawn_blocking_job(std::move(job));
}

}  // namespace velmira
