#pragma once
// The back end's one-time start-up step, run by the shell on the main thread
// once the window exists and before any page command is handled.
#include <functional>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace velmira {

// What the hook starts; tests replace them.
struct SetupSteps {
  std::function<Status(AppHandlePtr)> start_pipeline;
  std::function<void()> prefetch_translation_models;
};
SetupSteps default_setup_steps();

// Lowers the process's priority, sets APP_HANDLE and TRANSCRIPT_DIR (creating
// the folder when it can), starts the pipeline and the prefetch thread.
// Always succeeds; a prefetch thread that cannot be created ends the process
// with "failed to spawn thread".
Status setup_app(AppHandlePtr handle);
Status setup_app(AppHandlePtr handle, const SetupSteps& steps);

// The transcripts folder: the application-data folder, else $APPDATA joined
// with the identifier, else "./com.vornik.velmira", joined with "transcripts".
std::filesystem::path transcripts_folder_for(AppHandle& handle);

}  // namespace velmira
