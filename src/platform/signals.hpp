#pragma once
// Process-wide signal dispositions that must be set before any thread starts.

namespace velmira {

// A closed standard output or error (for example `velmira | head -c0`) must
// not end the process: every write failure of the console streams is
// swallowed by their writers, so SIGPIPE is ignored for the whole process.
// Threads started afterwards inherit the disposition.
void ignore_broken_pipe();

}  // namespace velmira
