#include "audio/pipeline.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/capture.hpp"
#include "audio/pipeline_thread.hpp"
#include "core/process_values.hpp"
#include "platform/runtime.hpp"

#if defined(VELMIRA_HAVE_RECOGNISER)
#include "audio/recogniser.hpp"
#endif
#if defined(VELMIRA_HAVE_DISPATCHER)
#include "translate/dispatcher.hpp"
#endif

namespace velmira {
namespace {

constexpr auto kRestartPause = std::chrono::milliseconds(200);

// Capture and recogniser threads that have been promised or started and not
// yet ended. A start waits for zero, so that a worker that has not yet
// looked at the cleared flag never sees it set again.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Never destroyed: detached workers may still be leaving while the process
// exits.
LiveThreads& live() {
  static LiveThreads* threads = new LiveThreads();
  return *threads;
}

void thread_ended() {
  LiveThreads& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  --l.count;
  l.changed.notify_all();
}

// Starts a counted worker thread. It counts as ended only once the body and
// everything it owned are gone; a thread that could not be created counts as
// ended at once.
Status spawn_counted(const PipelineWorkers& workers, const std::string& name, std::function<void()> body) {
  auto counted = [body = std::move(body)]() mutable {
    body();
    body = nullptr;
    thread_ended();
  };
  Status started = workers.spawn_thread(name, std::move(counted));
  if (!started) thread_ended();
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
  {
    LiveThreads& l = live();
    std::unique_lock<std::mutex> lock(l.mutex);
    l.changed.wait(lock, [&] { return l.count == 0 || CAPTURE_RUNNING.load(); });
    if (CAPTURE_RUNNING.exchange(true)) return ok_status();
    // Promised before the lock goes, so a start racing a stop waits for these.
    l.count += 2;
    l.changed.notify_all();
  }

  auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
  auto [request_tx, request_rx] = make_channel<TranslationRequest>();

  // std::function wants copyable callables; the channel ends are not, so
  // each worker takes them out of a shared holder exactly once.
  auto dispatcher_rx = std::make_shared<Receiver<TranslationRequest>>(std::move(request_rx));
  spawn_task([dispatch = workers.dispatcher, dispatcher_rx, app_clone = app]() mutable {
    dispatch(std::move(*dispatcher_rx), std::move(app_clone));
  });

  auto recogniser_rx = std::make_shared<Receiver<AudioChunk>>(std::move(chunk_rx));
  auto recogniser_tx = std::make_shared<Sender<TranslationRequest>>(std::move(request_tx));
  Status recogniser = spawn_counted(workers, "whisper-asr-worker",
                                    [recognise = workers.recogniser, recogniser_rx, recogniser_tx, app_clone = app] {
                                      recognise(std::move(*recogniser_rx), std::move(*recogniser_tx), app_clone);
                                    });
  if (!recogniser) {
    thread_ended();  // the capture thread that will not be started
    return recogniser;
  }

  auto capture_tx = std::make_shared<Sender<AudioChunk>>(std::move(chunk_tx));
  return spawn_counted(workers, "audio-recording-thread",
                       [capture = workers.capture, capture_tx, app = std::move(app)]() mutable {
                         capture(std::move(app), std::move(*capture_tx));
                       });
}

void stop_pipeline() { CAPTURE_RUNNING.store(false); }

void restart_pipeline(AppHandlePtr app) { restart_pipeline(std::move(app), default_pipeline_workers()); }

void restart_pipeline(AppHandlePtr app, const PipelineWorkers& workers) {
  stop_pipeline();
  std::this_thread::sleep_for(kRestartPause);
  (void)start_pipeline(std::move(app), workers);
}

int live_pipeline_threads() {
  LiveThreads& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.count;
}

}  // namespace velmira
