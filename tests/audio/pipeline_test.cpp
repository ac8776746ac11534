// The pipeline with fake workers: what one start builds, that a start is
// idempotent, that restarts and starts after a stop wait for the previous
// capture thread and recogniser (also when a recognition run outlasts the
// pause), and what a thread that cannot be created leaves behind.
#include "audio/pipeline.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "audio/pipeline_thread.hpp"
#include "audio/speech_model_report.hpp"
#include "core/process_values.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/thread_creation_fails.hpp"

namespace velmira {
namespace {

using namespace std::chrono_literals;

// Generous: only a hung test waits this long.
constexpr auto kLiveness = 20s;

std::string own_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the fake workers did, in order.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> timeline;
  std::vector<std::string> thread_names;
  int recognisers = 0, max_recognisers = 0, recogniser_starts = 0;
  int captures = 0, max_captures = 0, capture_starts = 0;
  int dispatcher_starts = 0, dispatchers_ended = 0, requests = 0;
  std::chrono::milliseconds recognition_run{0};
  int held_recogniser = 0;  // the recognition runs of this recogniser do not finish

  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard<std::mutex> l(mutex);
      f();
    }
    changed.notify_all();
  }
  template <typename P>
  bool wait_until(P&& pred) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, kLiveness, pred);
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_RUNNING.store(false);
    workers.spawn_thread = spawn_named_thread;
    // The workers share the watch: the last of them may still be leaving
    // it when the test ends.
    workers.recogniser = [shared = shared_watch](Receiver<AudioChunk> chunks, Sender<TranslationRequest> requests,
                                                 AppHandlePtr) {
      Watch& watch = *shared;
      int n = 0;
      watch.update([&] {
        n = ++watch.recogniser_starts;
        watch.max_recognisers = std::max(watch.max_recognisers, ++watch.recognisers);
        watch.thread_names.push_back(own_thread_name());
        watch.timeline.push_back(fmt::format("recogniser {} started", n));
      });
      // Looks at the flag only between runs, as the real one does.
      while (CAPTURE_RUNNING.load()) {
        Received<AudioChunk> got = chunks.recv_for(10ms);
        if (got.status == RecvStatus::Closed) break;
        if (got.status != RecvStatus::Value) continue;
        watch.update([&] { watch.timeline.push_back(fmt::format("recogniser {} run", n)); });
        std::this_thread::sleep_for(watch.recognition_run);
        watch.wait_until([&] { return watch.held_recogniser != n; });
        (void)requests.send(TranslationRequest{"text", "en", "zho_Hans", static_cast<std::uint64_t>(n)});
      }
      watch.update([&] {
        --watch.recognisers;
        watch.timeline.push_back(fmt::format("recogniser {} ended", n));
      });
    };
    workers.capture = [shared = shared_watch](AppHandlePtr, Sender<AudioChunk> chunks) {
      Watch& watch = *shared;
      watch.update([&] {
        ++watch.capture_starts;
        watch.max_captures = std::max(watch.max_captures, ++watch.captures);
        watch.thread_names.push_back(own_thread_name());
      });
      (void)chunks.send(AudioChunk(160, 0.1f));
      while (CAPTURE_RUNNING.load()) std::this_thread::sleep_for(5ms);
      watch.update([&] { --watch.captures; });
    };
    workers.dispatcher = [shared = shared_watch](Receiver<TranslationRequest> requests, AppHandlePtr) {
      Watch& watch = *shared;
      watch.update([&] { ++watch.dispatcher_starts; });
      while (requests.recv()) watch.update([&] { ++watch.requests; });
      watch.update([&] { ++watch.dispatchers_ended; });
    };
  }

  void TearDown() override {
    // Nothing of a test may outlive it.
    stop_pipeline();
    EXPECT_TRUE(no_live_threads());
    EXPECT_TRUE(watch.wait_until([&] { return watch.dispatchers_ended == watch.dispatcher_starts; }));
  }

  // A worker counts as ended a moment after its body has returned.
  static bool no_live_threads() {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms))
      if (live_pipeline_threads() == 0) return true;
    return false;
  }

  void wait_for_entry(const std::string& entry) {
    ASSERT_TRUE(watch.wait_until([&] {
      return std::find(watch.timeline.begin(), watch.timeline.end(), entry) != watch.timeline.end();
    })) << entry;
  }
  // Waits until the recogniser of pipeline n is inside a recognition run.
  void wait_for_run(int n) { wait_for_entry(fmt::format("recogniser {} run", n)); }
  size_t position(const std::string& entry) {
    std::lock_guard<std::mutex> l(watch.mutex);
    return std::find(watch.timeline.begin(), watch.timeline.end(), entry) - watch.timeline.begin();
  }

  AppHandlePtr app = std::make_shared<testing::RecordingAppHandle>();
  PipelineWorkers workers;
  std::shared_ptr<Watch> shared_watch = std::make_shared<Watch>();
  Watch& watch = *shared_watch;
};

TEST_F(PipelineTest, StartRunsTheNamedThreadsAndTheDispatcherJoinedByChannels) {
  ASSERT_TRUE(start_pipeline(app, workers).ok());
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  // The capture's chunk reaches the recogniser, whose request reaches the dispatcher.
  ASSERT_TRUE(watch.wait_until([&] { return watch.requests == 1; }));
  {
    std::lock_guard<std::mutex> l(watch.mutex);
    std::vector<std::string> names = watch.thread_names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"audio-recording", "whisper-asr-wor"}));
  }
  EXPECT_EQ(live_pipeline_threads(), 2);
  stop_pipeline();
  // Once the recogniser has gone, the dispatcher's channel closes and it ends.
  EXPECT_TRUE(watch.wait_until([&] { return watch.dispatchers_ended == 1 && watch.recognisers == 0; }));
}

TEST_F(PipelineTest, StartingARunningPipelineChangesNothing) {
  ASSERT_TRUE(start_pipeline(app, workers).ok());
  // The dispatcher runs on the shared run time and may come up last.
  ASSERT_TRUE(watch.wait_until([&] {
    return watch.recogniser_starts == 1 && watch.capture_starts == 1 && watch.dispatcher_starts == 1;
  }));
  EXPECT_TRUE(start_pipeline(app, workers).ok());
  EXPECT_TRUE(start_pipeline(app).ok()) << "the real workers are not started either";
  EXPECT_EQ(live_pipeline_threads(), 2);
  std::lock_guard<std::mutex> l(watch.mutex);
  EXPECT_EQ(watch.recogniser_starts, 1);
  EXPECT_EQ(watch.capture_starts, 1);
  EXPECT_EQ(watch.dispatcher_starts, 1);
}

// A recognition run that outlasts the 200 ms pause of a restart (or goes on
// after a stop) is waited for, but not by the caller, which returns while the
// run goes on: the new pipeline's threads wait, the old recogniser ends
// before the new one starts, so it never sees the flag set again.
TEST_F(PipelineTest, ANewStartWaitsForARecognitionRunInProgressWithoutHoldingTheCaller) {
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"restart", [&] { restart_pipeline(app, workers); }},
      {"stop then start", [&] {
         stop_pipeline();
         EXPECT_TRUE(start_pipeline(app, workers).ok());
       }},
  };
  int pipeline = 1;
  watch.update([&] { watch.held_recogniser = 1; });
  ASSERT_TRUE(start_pipeline(app, workers).ok());
  for (const auto& entry : ways) {
    const auto& way = entry.first;
    const auto& renew = entry.second;
    SCOPED_TRACE(way);
    const std::string returned = "caller returned: " + way;
    wait_for_run(pipeline);
    std::thread caller([&] {
      renew();
      watch.update([&] { watch.timeline.push_back(returned); });
    });
    // The run is held until the caller has returned (or, were the caller
    // waiting for the run, until a generous bound has passed).
    EXPECT_TRUE(watch.wait_until([&] {
      return std::find(watch.timeline.begin(), watch.timeline.end(), returned) != watch.timeline.end();
    }));
    EXPECT_FALSE(CAPTURE_RUNNING.load()) << "set again while the old recogniser runs";
    watch.update([&] { watch.held_recogniser = pipeline + 1; });  // the old run ends, the next one is held
    caller.join();
    ++pipeline;
    wait_for_entry(fmt::format("recogniser {} started", pipeline));
    EXPECT_TRUE(CAPTURE_RUNNING.load());
    EXPECT_LT(position(returned), position(fmt::format("recogniser {} ended", pipeline - 1)));
    EXPECT_LT(position(fmt::format("recogniser {} ended", pipeline - 1)),
              position(fmt::format("recogniser {} started", pipeline)));
    EXPECT_EQ(live_pipeline_threads(), 2);
  }
  watch.update([&] { watch.held_recogniser = 0; });
  stop_pipeline();
  ASSERT_TRUE(watch.wait_until([&] { return watch.recognisers == 0 && watch.captures == 0; }));
  EXPECT_EQ(watch.max_recognisers, 1);
  EXPECT_EQ(watch.max_captures, 1);
  EXPECT_EQ(watch.recogniser_starts, 3);
}

// A stop that comes while a start still waits for the old workers cancels
// it: nothing runs afterwards.
TEST_F(PipelineTest, AStopCancelsAStartThatWaitsForTheOldWorkers) {
  watch.update([&] { watch.held_recogniser = 1; });
  ASSERT_TRUE(start_pipeline(app, workers).ok());
  wait_for_run(1);
  stop_pipeline();
  EXPECT_TRUE(start_pipeline(app, workers).ok());
  EXPECT_TRUE(start_pipeline(app, workers).ok()) << "a second start while one waits changes nothing";
  stop_pipeline();
  watch.update([&] { watch.held_recogniser = 0; });
  EXPECT_TRUE(no_live_threads());
  EXPECT_FALSE(CAPTURE_RUNNING.load());
  std::lock_guard<std::mutex> l(watch.mutex);
  EXPECT_EQ(watch.recogniser_starts, 1);
  EXPECT_EQ(watch.capture_starts, 1);
}

TEST_F(PipelineTest, OverlappingRestartsLeaveExactlyOnePipeline) {
  watch.recognition_run = 400ms;
  ASSERT_TRUE(start_pipeline(app, workers).ok());
  wait_for_run(1);
  std::thread a([&] { restart_pipeline(app, workers); });
  std::thread b([&] { restart_pipeline(app, workers); });
  a.join();
  b.join();
  // One pipeline was built; it runs once the old workers have ended.
  ASSERT_TRUE(watch.wait_until([&] { return watch.recogniser_starts == 2 && watch.capture_starts == 2; }));
  EXPECT_EQ(live_pipeline_threads(), 2);
  std::lock_guard<std::mutex> l(watch.mutex);
  EXPECT_EQ(watch.recogniser_starts, 2);
  EXPECT_EQ(watch.capture_starts, 2);
  EXPECT_EQ(watch.max_recognisers, 1);
  EXPECT_EQ(watch.max_captures, 1);
}

struct CreationFailure {
  std::string failing_thread;
  int recognisers_started;
};

// A model switch waits for the report of the pipeline it starts. A recogniser
// whose thread comes up only after a later start still reports under its own
// pipeline's number, below the later start's.
TEST_F(PipelineTest, ARecogniserCountsAsItsOwnPipelineHoweverLateItsThreadRuns) {
  std::vector<std::uint64_t> seen;
  bool released = false;
  bool held_one = false;
  PipelineWorkers late = workers;
  late.recogniser = [&, inner = workers.recogniser](Receiver<AudioChunk> chunks, Sender<TranslationRequest> requests,
                                                    AppHandlePtr handle) {
    watch.update([&] { seen.push_back(recogniser_pipeline()); });
    inner(std::move(chunks), std::move(requests), std::move(handle));
  };
  late.spawn_thread = [&](const std::string& name, std::function<void()> body) {
    if (name != "whisper-asr-worker" || held_one) return spawn_named_thread(name, std::move(body));
    held_one = true;
    return spawn_named_thread(name, [&, body = std::move(body)]() mutable {
      watch.wait_until([&] { return released; });
      body();
    });
  };
  ASSERT_TRUE(start_pipeline(app, late).ok());
  const std::uint64_t first = latest_pipeline();
  stop_pipeline();
  ASSERT_TRUE(start_pipeline(app, late).ok());
  watch.update([&] { released = true; });
  ASSERT_TRUE(watch.wait_until([&] { return seen.size() == 2; }));
  std::lock_guard<std::mutex> l(watch.mutex);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{first, first + 1}));
}

TEST_F(PipelineTest, AThreadThatCannotBeCreatedLeavesTheFlagSetUntilARestart) {
  for (const CreationFailure& c : {CreationFailure{"whisper-asr-worker", 0}, CreationFailure{"audio-recording-thread", 1}}) {
    SCOPED_TRACE(c.failing_thread);
    watch.update([&] { watch.recogniser_starts = watch.capture_starts = 0; });
    PipelineWorkers failing = workers;
    failing.spawn_thread = [&](const std::string& name, std::function<void()> body) {
      if (name == c.failing_thread) return Status::failure("Resource temporarily unavailable (os error 11)");
      return spawn_named_thread(name, std::move(body));
    };
    Status started = start_pipeline(app, failing);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(CAPTURE_RUNNING.load());
    // The workers that did start end by themselves: a recogniser without a
    // capture thread finds its channel closed, a dispatcher without a
    // recogniser finds its channel closed.
    EXPECT_TRUE(watch.wait_until([&] {
      return watch.recognisers == 0 && watch.dispatchers_ended == watch.dispatcher_starts;
    }));
    EXPECT_TRUE(no_live_threads());
    EXPECT_TRUE(start_pipeline(app, workers).ok());
    {
      std::lock_guard<std::mutex> l(watch.mutex);
      EXPECT_EQ(watch.recogniser_starts, c.recognisers_started) << "degraded: a start alone does nothing";
      EXPECT_EQ(watch.capture_starts, 0);
    }
    restart_pipeline(app, workers);
    EXPECT_TRUE(watch.wait_until([&] { return watch.requests > 0 && watch.capture_starts == 1; }));
    stop_pipeline();
    // The next case starts from idle: a start while these threads are still
    // ending would rightly wait for them before setting the flag.
    ASSERT_TRUE(no_live_threads());
    watch.update([&] { watch.requests = 0; });
  }
}

// The dispatcher task needs a worker of the run time; when none can be made
// the start returns the error and has started nothing, so it leaves the flag
// clear: a further start tries again (and fails again while no thread can be
// made), and once threads can be made the next start builds a whole pipeline
// (no promised thread is left counted).
TEST_F(PipelineTest, ADispatcherThatCannotStartLeavesTheFlagClearForTheNextStart) {
  ::testing::internal::CaptureStderr();
  Status started = ok_status();
  Status again = ok_status();
  bool running_after_failure = true;
  {
    testing::ThreadCreationFails failing;  // the run time has no worker yet in this process
    started = start_pipeline(app, workers);
    running_after_failure = CAPTURE_RUNNING.load();
    again = start_pipeline(app, workers);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.ok());
  std::smatch runtime;
  ASSERT_TRUE(std::regex_search(err, runtime, std::regex("cannot start a worker thread: ([^\n]+)\n"))) << err;
  EXPECT_TRUE(std::regex_match(started.error(), std::regex(std::string(runtime[1]) + " \\(os error \\d+\\)")))
      << started.error();
  EXPECT_FALSE(running_after_failure);
  EXPECT_FALSE(again.ok()) << "a start after the failed one tries again";
  EXPECT_EQ(again.error(), started.error());
  EXPECT_FALSE(CAPTURE_RUNNING.load());
  EXPECT_EQ(live_pipeline_threads(), 0);
  {
    std::lock_guard<std::mutex> l(watch.mutex);
    EXPECT_EQ(watch.recogniser_starts + watch.capture_starts + watch.dispatcher_starts, 0);
  }
  ASSERT_TRUE(start_pipeline(app, workers).ok());
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_TRUE(watch.wait_until([&] {
    return watch.requests > 0 && watch.capture_starts == 1 && watch.recogniser_starts == 1 &&
           watch.dispatcher_starts == 1;
  }));
}

TEST(PipelineThreadTest, ThreadsCarryTheNameLinuxKeeps) {
  EXPECT_EQ(kernel_thread_name("whisper-asr-worker"), "whisper-asr-wor");
  EXPECT_EQ(kernel_thread_name("audio-recording-thread"), "audio-recording");
  std::mutex m;
  std::condition_variable cv;
  std::string seen;
  ASSERT_TRUE(spawn_named_thread("audio-recording-thread", [&] {
                std::lock_guard<std::mutex> l(m);
                seen = own_thread_name();
                cv.notify_all();
              }).ok());
  std::unique_lock<std::mutex> l(m);
  ASSERT_TRUE(cv.wait_for(l, kLiveness, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "audio-recording");
}

}  // namespace
}  // namespace velmira
