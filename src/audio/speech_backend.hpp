#pragma once
// Start-up set-up of the speech library's compute back end.

namespace velmira {

// Runs the CPU back end's one-time set-up. The first model load would
// otherwise run it on the recogniser's thread, where it writes an OpenMP
// variable into the environment while other threads read it (curl, GIO, the
// tool downloads' child processes). Call before any thread starts.
void prepare_speech_backend();

}  // namespace velmira
