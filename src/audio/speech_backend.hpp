#pragma once
// Start-up set-up of the speech library's compute back end.

namespace velmira {

// How the back end's compute threads wait for each other: a thread that
// waits at a barrier or for work spins briefly, then sleeps. Every operation
// of a run ends at a barrier. On an idle machine a sleep and wake-up at each
// one costs time that a short spin saves; on a busy processor (the process
// runs below normal priority) a long spin burns the time slices that the
// thread it waits for needs, while a short one gives them up soon.
// The OpenMP runtime reads its wait settings once, when it is loaded, before
// main runs; so when the user has set none of OMP_WAIT_POLICY,
// GOMP_SPINCOUNT (GNU's runtime) and KMP_BLOCKTIME (LLVM's), this sets ours
// and starts the program again in the same process with the same arguments
// (it returns in that new start, or when a restart cannot be made). An empty
// value counts as unset. Call first in main, before any thread starts.
inline constexpr const char* kSpeechSpinCount = "3000";    // GNU: spins before a sleep
inline constexpr const char* kSpeechBlockTimeMs = "1";    // LLVM: its shortest spin before a sleep
void set_speech_thread_waiting(char* const argv[]);

// Runs the CPU back end's one-time set-up. The first model load would
// otherwise run it on the recogniser's thread, where it writes an OpenMP
// variable into the environment while other threads read it (curl, GIO, the
// tool downloads' child processes). Call before any thread starts.
void prepare_speech_backend();

}  // namespace velmira
