#pragma once
// Diagnostic lines: standard output and the size-capped "velmira.log" in the
// user's private temporary folder (see temp_dir). Best effort: nothing is
// ever reported to the caller; a line that cannot go into the file is told
// on standard error, once per kind of failure until an append succeeds.
#include <filesystem>
#include <string_view>

namespace velmira {

// Writes `text` + "\n" to standard output and, unless the text contains
// "Final id=", "preview id=" or "[translate] id=", appends it to the log
// file, whole or not at all. A log file that the line would take past
// 1,000,000 bytes is deleted before the append; a longer line alone never
// goes in.
void log_line(std::string_view text);

// Console-only lines (they never reach the log file): `text` + "\n" in one
// write, so lines of concurrent threads stay whole.
void print_line(std::string_view text);
void print_error_line(std::string_view text);

// The log file's path: the temporary folder joined with "velmira.log"; empty
// when there is no temporary folder, and the lines then reach standard
// output only.
std::filesystem::path log_file_path();

}  // namespace velmira
