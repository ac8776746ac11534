/*
 * Counts running downloads in one process-wide counter under a mutex: started increments it, ended
 * decrements it and wakes waiters at zero, and the wait returns once the count is zero or the
 * bound passes.
 */
#include "translate/background_downloads.hpp"

#include <condition_variable>
#include <mutex>

namespace velmira {
namespace {

struct Count {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

// Never destroyed: a download may end while static objects are destroyed.
Count& count() {
  static Count* c = new Count;
  return *c;
}

}  // namespace

void background_download_started() {
  Count& c = count();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.running;
}

void background_download_ended() {
  Count& c = count();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.running == 0) c.ended.notify_all();
}

bool wait_for_background_downloads(std::chrono::steady_clock::duration bound) {
  Count& c = count();
  std::unique_lock<std::mutex> lock(c.mutex);
  // The predicate is rechecked on every wakeup; the result is false only when the count is still
  // above zero at the bound.
  return c.ended.wait_for(lock, bound, [&] { return c.running == 0; });
}

}  // namespace velmira
