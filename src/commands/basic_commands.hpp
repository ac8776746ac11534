#pragma once
// Bodies of the small commands owned by the command layer itself.
#include <string>

#include "core/invocation.hpp"

namespace velmira {

std::string greet_body(const std::string& name);
void frontend_log_body(const std::string& msg);
// TRANSCRIPT_DIR as text, or the empty string while unset.
std::string get_transcripts_dir_body();
Answer open_url_body(AppHandle& handle, const std::string& url);

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace velmira
