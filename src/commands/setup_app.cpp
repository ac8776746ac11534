#include "commands/setup_app.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "core/process_values.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"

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

std::filesystem::path transcripts_folder_for(AppHandle& handle) {
  std::filesystem::path base;
  if (auto dir = handle.app_data_dir())
    base = *dir;
  else if (auto appdata = env_var("APPDATA"))
    base = std::filesystem::path(*appdata) / APP_IDENTIFIER;
  else
    base = std::filesystem::path(".") / APP_IDENTIFIER;
  return base / "transcripts";
}

Status setup_app(AppHandlePtr handle, const SetupSteps& steps) {
  set_below_normal_priority();
  APP_HANDLE.set(handle);

  std::filesystem::path dir = transcripts_folder_for(*handle);
  std::error_code ignored;
  create_private_dirs(dir, ignored);
  TRANSCRIPT_DIR.set(dir);

  (void)steps.start_pipeline(handle);

  try {
    std::thread(steps.prefetch_translation_models).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return ok_status();
}

}  // namespace velmira
