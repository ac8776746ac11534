#pragma once
// Starting the program afresh in its own process.

namespace velmira {

// Replaces the process image with a new start of this program's own file,
// with `argv` and the environment as it is now; the process id, open files
// and priority stay. Started through the dynamic loader, the loader runs
// this program again with the loader's own words of the first start.
// Returns only when that cannot be done (no /proc, an exec failure, a
// command line that does not end in `argv`). Call before any thread starts.
void exec_self(char* const argv[]);

}  // namespace velmira
