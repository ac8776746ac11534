#pragma once
// The capture pipeline: the capture thread "audio-recording-thread", the
// recogniser thread "whisper-asr-worker" and the `translation_dispatcher`
// task, joined by the chunk channel and the request channel. There is no
// pipeline object: CAPTURE_RUNNING, the channels and the detached workers are
// all there is. Clearing CAPTURE_RUNNING stops every worker by itself.
#include <functional>
#include <string>

#include "core/shared_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace velmira {

// The bodies a pipeline runs. The defaults are the real recogniser, capture
// and dispatcher; tests replace them to watch how pipelines follow each other.
struct PipelineWorkers {
  // Body of "whisper-asr-worker".
  std::function<void(Receiver<AudioChunk>, Sender<TranslationRequest>, AppHandlePtr)> recogniser;
  // Body of "audio-recording-thread".
  std::function<void(AppHandlePtr, Sender<AudioChunk>)> capture;
  // The task on the shared asynchronous run time; ends when the request
  // channel has no sender left.
  std::function<void(Receiver<TranslationRequest>, AppHandlePtr)> dispatcher;
  // Creates one detached thread with that name (cut to the 15 characters
  // Linux keeps) and the default 2 MiB stack. The error is the operating
  // system's text of the failed creation.
  std::function<Status(const std::string& name, std::function<void()> body)> spawn_thread;
};

// The real workers.
PipelineWorkers default_pipeline_workers();

// Idempotent start: when CAPTURE_RUNNING is set, or a start already waits
// for the workers of a stopped pipeline, nothing happens and the result is
// success. Otherwise creates both channels, spawns the dispatcher, then the
// recogniser thread, then the capture thread, and sets CAPTURE_RUNNING. While
// the workers of a stopped pipeline are still ending, the caller does not
// wait for them: the new threads do, and the flag is set only once the old
// workers have ended, so that never two pipelines run. A thread that cannot
// be created returns the system's error and leaves CAPTURE_RUNNING set (the
// pipeline then runs degraded until a restart). A dispatcher that cannot be
// spawned returns the system's error too, but nothing has started then and
// CAPTURE_RUNNING is left clear, as before the call: the next start builds
// a whole pipeline. Writes no log line.
Status start_pipeline(AppHandlePtr app);
Status start_pipeline(AppHandlePtr app, const PipelineWorkers& workers);

// Clears CAPTURE_RUNNING, wakes the capture threads that wait for the sound
// server (or are trying to reach it), and cancels a start that still waits
// for the old workers (its threads end without running).
void stop_pipeline();

// stop_pipeline, sleeps 200 ms, then start_pipeline (whose threads wait for
// the previous capture thread and recogniser to end); its error is dropped.
// Overlapping restarts end with exactly one pipeline.
void restart_pipeline(AppHandlePtr app);
void restart_pipeline(AppHandlePtr app, const PipelineWorkers& workers);

// The number of the latest pipeline a start began (1, 2, ...; 0 before any):
// a later pipeline has a higher one, and its recogniser reports under it.
std::uint64_t latest_pipeline();

// How many capture and recogniser threads started by start_pipeline have
// not yet ended (for diagnostics and tests).
int live_pipeline_threads();

}  // namespace velmira
