#include "audio/pipeline.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/capture.hpp"
#include "audio/capture_stop.hpp"
#include "audio/pipeline_thread.hpp"
#include "core/process_values.hpp"
#include "platform/runtime.hpp"

#if defined(VELMIRA_HAVE_RECOGNISER)
#include "audio/recogniser.hpp"
#include "audio/speech_model_report.hpp"
#endif
#if defined(VELMIRA_HAVE_DISPATCHER)
#include "translate/dispatcher.hpp"
#endif

namespace velmira {
namespace {

constexpr auto kRestartPause = std::chrono::milliseconds(200);

// Whether a pipeline's threads may run their bodies.
enum class Turn { Waiting, Go, Cancelled };

// Capture and recogniser threads that have been promised or started and not
// yet ended, by pipeline (numbered in the order of their starts). A pipeline
// started while older workers are still ending waits for them without
// holding up its caller: its threads are created at once but run their
// bodies only once every older thread has ended, and CAPTURE_RUNNING is set
// only then, so that an old worker that has not yet looked at the cleared
// flag never sees it set again.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, int> live;  // pipeline -> threads not yet ended
  std::uint64_t next_pipeline = 1;
  // The start that waits for older workers, if any; a stop cancels it.
  std::uint64_t waiting_pipeline = 0;
  std::shared_ptr<Turn> waiting_turn;
};

// Never destroyed: detached workers may still be leaving while the process
// exits.
LiveThreads& live() {
  static LiveThreads* threads = new LiveThreads();
  return *threads;
}

bool older_threads_live(const LiveThreads& l, std::uint64_t pipeline) {
  return !l.live.empty() && l.live.begin()->first < pipeline;
}

// Under the lock: once the older workers are gone the waiting start goes
// ahead. Also when its own threads could not be created: the flag is then
// left set, as for any start that failed half-way.
void release_waiting_start(LiveThreads& l) {
  if (!l.waiting_turn || older_threads_live(l, l.waiting_pipeline)) return;
  CAPTURE_RUNNING.store(true);
  *l.waiting_turn = Turn::Go;
  l.waiting_turn.reset();
  l.waiting_pipeline = 0;
}

// Under the lock: `count` promised threads of the pipeline will not run (any
// more).
void threads_gone(LiveThreads& l, std::uint64_t pipeline, int count) {
  if ((l.live[pipeline] -= count) <= 0) l.live.erase(pipeline);
  release_waiting_start(l);
  l.changed.notify_all();
}

void thread_ended(std::uint64_t pipeline) {
  LiveThreads& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  threads_gone(l, pipeline, 1);
}

// A start that could not spawn its dispatcher has started nothing, so it
// leaves CAPTURE_RUNNING as it found it: clear (it returned early when set).
// Otherwise every later start would answer success and build nothing until
// a stop. Under the lock and before its promise goes, so that a start that
// waits for these threads is let go only after the flag is cleared.
void abandon_start(std::uint64_t pipeline, const std::shared_ptr<Turn>& turn) {
  LiveThreads& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  CAPTURE_RUNNING.store(false);
  if (l.waiting_turn == turn) {
    l.waiting_turn.reset();
    l.waiting_pipeline = 0;
  }
  threads_gone(l, pipeline, 2);
}

// Waits until the pipeline may run; false when it was stopped first.
bool wait_for_turn(const std::shared_ptr<Turn>& turn) {
  LiveThreads& l = live();
  std::unique_lock<std::mutex> lock(l.mutex);
  l.changed.wait(lock, [&] { return *turn != Turn::Waiting; });
  return *turn == Turn::Go;
}

// Starts a counted worker thread. It counts as ended only once the body and
// everything it owned are gone; a thread that could not be created counts as
// ended at once. A cancelled start drops the body without running it.
Status spawn_counted(const PipelineWorkers& workers, std::uint64_t pipeline, std::shared_ptr<Turn> turn,
                     const std::string& name, std::function<void()> body) {
  auto counted = [pipeline, turn = std::move(turn), body = std::move(body)]() mutable {
    if (wait_for_turn(turn)) body();
    body = nullptr;
    thread_ended(pipeline);
  };
  Status started = workers.spawn_thread(name, std::move(counted));
  if (!started) thread_ended(pipeline);
  return started;
}

#if !defined(VELMIRA_HAVE_RECOGNISER)
// Until recognition is built in, chunks are taken and dropped.
void drop_chunks(Receiver<AudioChunk> chunks, Sender<TranslationRequest>, AppHandlePtr) {
  while (CAPTURE_RUNNING.load())
    if (chunks.recv_for(std::chrono::milliseconds(60)).status == RecvStatus::Closed) return;
}
#endif
#if !defined(VELMIRA_HAVE_DISPATCHER)
// Until translation is built in, requests are taken and dropped.
void drop_requests(Receiver<TranslationRequest> requests, AppHandlePtr) {
  while (requests.recv()) {
  }
}
#endif

}  // namespace

PipelineWorkers default_pipeline_workers() {
  PipelineWorkers w;
#if defined(VELMIRA_HAVE_RECOGNISER)
  w.recogniser = [](Receiver<AudioChunk> chunks, Sender<TranslationRequest> requests, AppHandlePtr app) {
    run_recogniser(std::move(chunks), std::move(requests), std::move(app));
  };
#else
  w.recogniser = drop_chunks;
#endif
#if defined(VELMIRA_HAVE_DISPATCHER)
  w.dispatcher = [](Receiver<TranslationRequest> requests, AppHandlePtr app) {
    translation_dispatcher(std::move(requests), std::move(app));
  };
#else
  w.dispatcher = drop_requests;
#endif
  w.capture = [](AppHandlePtr app, Sender<AudioChunk> chunks) { run_audio_capture(std::move(app), std::move(chunks)); };
  w.spawn_thread = spawn_named_thread;
  return w;
}

Status start_pipeline(AppHandlePtr app) { return start_pipeline(std::move(app), default_pipeline_workers()); }

Status start_pipeline(AppHandlePtr app, const PipelineWorkers& workers) {
  std::uint64_t pipeline = 0;
  auto turn = std::make_shared<Turn>(Turn::Go);
  {
    LiveThreads& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Running, or a start already waits for the old workers: nothing to do.
    if (l.waiting_turn || CAPTURE_RUNNING.load()) return ok_status();
    pipeline = l.next_pipeline++;
    // Promised before the lock goes, so that a later start waits for these.
    l.live[pipeline] = 2;
    if (older_threads_live(l, pipeline)) {
      *turn = Turn::Waiting;
      l.waiting_pipeline = pipeline;
      l.waiting_turn = turn;
    } else {
      CAPTURE_RUNNING.store(true);
    }
  }

  auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
  auto [request_tx, request_rx] = make_channel<TranslationRequest>();

  // std::function wants copyable callables; the channel ends are not, so
  // each worker takes them out of a shared holder exactly once.
  auto dispatcher_rx = std::make_shared<Receiver<TranslationRequest>>(std::move(request_rx));
  try {
    spawn_task([dispatch = workers.dispatcher, dispatcher_rx, app_clone = app]() mutable {
      dispatch(std::move(*dispatcher_rx), std::move(app_clone));
    });
  } catch (const std::system_error& e) {
    abandon_start(pipeline, turn);
    return thread_creation_error(e.code().value());
  }

  auto recogniser_rx = std::make_shared<Receiver<AudioChunk>>(std::move(chunk_rx));
  auto recogniser_tx = std::make_shared<Sender<TranslationRequest>>(std::move(request_tx));
  Status recogniser = spawn_counted(workers, pipeline, turn, "whisper-asr-worker",
                                    [recognise = workers.recogniser, recogniser_rx, recogniser_tx, app_clone = app,
                                     pipeline] {
#if defined(VELMIRA_HAVE_RECOGNISER)
                                      set_recogniser_pipeline(pipeline);
#endif
                                      recognise(std::move(*recogniser_rx), std::move(*recogniser_tx), app_clone);
                                    });
  if (!recogniser) {
    thread_ended(pipeline);  // the capture thread that will not be started
    return recogniser;
  }

  auto capture_tx = std::make_shared<Sender<AudioChunk>>(std::move(chunk_tx));
  return spawn_counted(workers, pipeline, turn, "audio-recording-thread",
                       [capture = workers.capture, capture_tx, app = std::move(app)]() mutable {
                         capture(std::move(app), std::move(*capture_tx));
                       });
}

void stop_pipeline() {
  LiveThreads& l = live();
  // Under the lock, so that a waiting start cannot set the flag again after
  // this stop has cleared it.
  std::lock_guard<std::mutex> lock(l.mutex);
  CAPTURE_RUNNING.store(false);
  // A capture thread waiting for the sound server need not wait on.
  raise_capture_stop_signals();
  if (!l.waiting_turn) return;
  *l.waiting_turn = Turn::Cancelled;
  l.waiting_turn.reset();
  l.waiting_pipeline = 0;
  l.changed.notify_all();
}

void restart_pipeline(AppHandlePtr app) { restart_pipeline(std::move(app), default_pipeline_workers()); }

void restart_pipeline(AppHandlePtr app, const PipelineWorkers& workers) {
  stop_pipeline();
  std::this_thread::sleep_for(kRestartPause);
  (void)start_pipeline(std::move(app), workers);
}

std::uint64_t latest_pipeline() {
  LiveThreads& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.next_pipeline - 1;
}

int live_pipeline_threads() {
  LiveThreads& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  int n = 0;
  for (const auto& [pipeline, threads] : l.live) n += threads;
  return n;
}

}  // namespace velmira
