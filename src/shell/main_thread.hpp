#pragma once
// The GTK main thread: every window and web-view call runs there.
#include <functional>
#include <future>
#include <memory>

namespace velmira {

// Records the calling thread as the main thread (called once, by run).
void mark_main_thread();
bool on_main_thread();

// Runs `fn` on the main thread: at once when called there, otherwise as
// soon as the main loop gets to it.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result.
template <typename T>
T run_on_main(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  std::future<T> result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace velmira
