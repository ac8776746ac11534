#pragma once
// The daily transcript files in TRANSCRIPT_DIR. Best effort, like the log.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmira {

// Current local time as "%H:%M:%S".
std::string local_time_hms();

// Appends a ready-made line (it carries its own "\n") to the file of the
// current local day, "transcript-YYYY-MM-DD.txt", under TRANSCRIPT_FILE_LOCK,
// and forces it to disk. The line goes in whole or not at all; a failure is
// told on standard error, once per kind until an append succeeds again.
// Nothing is written while TRANSCRIPT_DIR is unset; the folder is never
// created here.
void append_transcript_line(std::string_view line);

// The file name of the transcript of the local day containing `when`.
std::string transcript_file_name(std::chrono::system_clock::time_point when);

}  // namespace velmira
