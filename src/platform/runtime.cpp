#include "platform/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/worker_pool.hpp"

namespace velmira {
namespace {

using Job = std::function<void()>;

class SharedRuntime final : public AsyncRuntime {
 public:
  // Some tasks hold a worker for long: the translation dispatcher for the
  // pipeline's life, a speech-model download for minutes. Even with both
  // downloads of one page running, a small machine keeps a worker free for
  // the window commands. Task workers stay; blocking threads retire after
  // ten seconds idle.
  SharedRuntime()
      : tasks_(std::max(4u, std::thread::hardware_concurrency()), std::nullopt),
        blocking_(64, std::chrono::seconds(10)) {}
  void spawn_task(Job task) override { tasks_.push(std::move(task)); }
  void spawn_blocking_job(Job job) override { blocking_.push(std::move(job)); }

 private:
  WorkerPool tasks_;
  WorkerPool blocking_;
};

}  // namespace

AsyncRuntime& shared_async_runtime() {
  // Never destroyed: its detached workers may still run while the process exits.
  static AsyncRuntime* runtime = new SharedRuntime();
  return *runtime;
}

}  // namespace velmira
