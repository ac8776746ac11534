#pragma once
// Reading UTF-8 text files and JSON texts, with error texts fit for the page.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace velmira {

// The whole file as text. Fails with the system's text of the I/O error (for
// example "No such file or directory"), or "stream did not contain valid
// UTF-8" for bytes that are not UTF-8, or "<path> is not a regular file"
// (a FIFO, device or folder is never opened for reading).
Result<std::string> read_text_file(const std::filesystem::path& path);

// Parses JSON text. Fails with the reader's message in the form
// "<what> at line L column C", or says that it is nested deeper than
// kJsonNestingLimit levels.
Result<nlohmann::ordered_json> parse_json(const std::string& text);

}  // namespace velmira
