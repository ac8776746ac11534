#include "platform/priority.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

namespace velmira {
namespace {

// About what "below normal" means on a desktop: background work that yields
// to what the user is doing, without being starved.
constexpr int BELOW_NORMAL_NICE = 5;

void raise_nice(id_t tid) {
  errno = 0;
  int current = getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || current >= BELOW_NORMAL_NICE) return;
  setpriority(PRIO_PROCESS, tid, BELOW_NORMAL_NICE);
}

}  // namespace

void set_below_normal_priority() {
  // On Linux a nice value belongs to a thread: set it on every thread that
  // exists now; threads started later inherit it from their creator.
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks))
      if (e->d_name[0] != '.') raise_nice(static_cast<id_t>(std::strtol(e->d_name, nullptr, 10)));
    closedir(tasks);
  } else {
    raise_nice(0);
  }
}

}  // namespace velmira
