/*
 * Runs the one-time start-up: lowers the priority, records the handle, works out and creates the
 * transcripts folder, then starts the pipeline and a detached model prefetch.
 */
#include "commands/setup_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "core/process_values.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/priority.hpp"

namespace velmira {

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
  // A failed creation is ignored and the path is stored anyway; appends into a missing folder then
  // fail and are told on standard error.
  std::error_code ignored;
  create_private_dirs(dir, ignored);
  TRANSCRIPT_DIR.set(dir);

  (void)steps.start_pipeline(handle);

  try {
    // std::thread throws std::system_error when no thread can start; detaching lets setup return
    // at once.
    std::thread(steps.prefetch_translation_models).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return ok_status();
}

}  // namespace velmira
