#pragma once
// The thread settings of inference sessions, from VAEL_ORT_THREADS and
// VAEL_ORT_SPIN. Read afresh for every session, so a model loaded later sees
// a changed value.
#include <optional>
#include <string>

namespace velmira {

struct SessionThreadSettings {
  int intra_op_threads = 2;                 // 1 to 4
  std::string intra_op_allow_spinning = "1";  // "0" or "1"
};

// Intra-op threads for a VAEL_ORT_THREADS value (unset when absent or not
// UTF-8): an unsigned decimal with at most one leading "+", nothing else, no
// white space; 0 gives 1, 4 and above give 4; anything invalid gives 2.
int intra_op_threads_from(const std::optional<std::string>& value);

// "0" only when VAEL_ORT_SPIN is exactly "0", otherwise "1".
std::string intra_op_spinning_from(const std::optional<std::string>& value);

// Both, from the process environment now.
SessionThreadSettings session_thread_settings();

}  // namespace velmira
