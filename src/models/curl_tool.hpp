#pragma once
// The system's curl tool, the last resort of a speech-model download.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace velmira {

// Runs `curl -L --retry 2 --connect-timeout 15 -o <output> <url>` (found
// through PATH; certificate checks stay on) and waits for it. Success means
// it started and exited with status 0; the error is why not.
Status run_curl_tool(const std::string& url, const std::filesystem::path& output);

}  // namespace velmira
