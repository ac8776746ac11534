#pragma once
// Start-up set-up of the speech library's compute back end.

namespace velmira {

// How the back end's compute threads wait for each other: OpenMP's passive
// policy, in which a thread that waits at a barrier or for work sleeps at
// once. On a busy processor (the process runs below normal priority) a
// spinning thread burns its share of time slices while the thread it waits
// for has none, and every operation of a run ends at a barrier; a sleeping
// one is woken when the last thread arrives. On an idle machine the sleep
// and wake-up cost a little at each barrier.
// The OpenMP runtime reads its wait settings once, when it is loaded, before
// main runs; so when the user has set neither OMP_WAIT_POLICY nor
// GOMP_SPINCOUNT, this sets ours and starts the program again in the same
// process with the same arguments (it returns in that new start, or when a
// restart cannot be made). Call first in main, before any thread starts.
void set_speech_thread_waiting(char* const argv[]);

// Runs the CPU back end's one-time set-up. The first model load would
// otherwise run it on the recogniser's thread, where it writes an OpenMP
// variable into the environment while other threads read it (curl, GIO, the
// tool downloads' child processes). Call before any thread starts.
void prepare_speech_backend();

}  // namespace velmira
