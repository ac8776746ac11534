#pragma once
// The program's start-up: builds the application in the shell and runs the
// window's event loop on the calling (main) thread until the window is gone.

namespace velmira {

// Options (tests only): --control-socket=PATH, --scripted-backend.
// Never returns: the process ends inside, with 0 once the window is gone.
[[noreturn]] void run(int argc, char** argv);

}  // namespace velmira
