#pragma once
// Bodies of the setting and control commands that need nothing beyond the
// command layer's process-wide values.
#include <optional>
#include <string>

#include "core/invocation.hpp"

namespace velmira {

void set_asr_language_body(const std::optional<std::string>& language);
void set_target_language_body(const std::optional<std::string>& language);
// The normalised lookup behind set_target_language: trim Unicode white space,
// lower-case, "_" -> "-", then the target-code table ("zho_Hans" otherwise).
std::string target_code_for(const std::string& language);
bool toggle_pause_body();
Answer open_transcripts_folder_body(AppHandle& handle);

}  // namespace velmira
