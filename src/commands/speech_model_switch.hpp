#pragma once
// Switching the speech model so that a file that cannot be loaded never
// becomes current: the previous model stays current and running instead.
#include <filesystem>
#include <string>

#include "platform/app_handle.hpp"

namespace velmira {

// Checks `file`, stores `model_id` in CURRENT_ASR_MODEL, restarts the
// pipeline and waits for its recogniser's load. Empty when `file` loaded
// (or capture stopped before anything could load); otherwise the reason,
// after the previous id has been stored again and the pipeline restarted
// with it. A file that fails the checks changes nothing and restarts nothing.
std::string switch_speech_model(const AppHandlePtr& handle, const std::string& model_id,
                                const std::filesystem::path& file);

// Sends "model-switched" {model_id, success: false}.
void emit_failed_model_switch(AppHandle& handle, const std::string& model_id);

}  // namespace velmira
