// Spoken sentences played into a PulseAudio daemon of the test's own reach
// the chunk channel through the real capture streams and pipeline: from the
// loopback, from the virtual microphone, and from both through the mixer. A
// stop releases the streams; a daemon that dies mid-capture is reported and
// the pipeline after a restart captures again from a new daemon.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"
#include "tests/support/own_log_folder.hpp"
#include "tests/support/pulse_daemon.hpp"
#include "tests/support/pulse_source_filler.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/silent_socket_server.hpp"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::PulseDaemon;
using testing::PulsePlayer;
using testing::SilentSocketServer;

// The first data can take a couple of seconds; only a hung test waits this long.
constexpr auto kLiveness = 30s;
// Well above the silence of an idle null sink, well below spoken words.
constexpr float kSpeechRms = 0.01f;

// How many threads of this process carry the name (as Linux keeps it).
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits until the pipeline's named threads number `n` each, and the pipeline
// counts as many (a new pipeline's threads exist, unnamed for a moment, while
// they wait for the old ones to end).
bool pipeline_threads_become(int n) {
  for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    if (threads_named("audio-recording") == n && threads_named("whisper-asr-wor") == n &&
        live_pipeline_threads() == 2 * n)
      return true;
  return false;
}

float rms(const AudioChunk& c) {
  double sum = 0;
  for (float s : c) sum += double(s) * s;
  return c.empty() ? 0.0f : float(std::sqrt(sum / double(c.size())));
}

// Stands in for the recogniser: keeps what arrives until the channel closes,
// which proves that the capture released every sender it handed out.
struct ChunkTap {
  std::mutex mutex;
  std::condition_variable changed;
  size_t chunks = 0;
  size_t speech_chunks = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point closed_at;

  void run(Receiver<AudioChunk> rx) {
    for (;;) {
      std::optional<AudioChunk> c = rx.recv();
      {
        std::lock_guard<std::mutex> l(mutex);
        if (!c) {
          closed = true;
          closed_at = std::chrono::steady_clock::now();
        } else {
          ++chunks;
          if (rms(*c) > kSpeechRms) ++speech_chunks;
        }
      }
      changed.notify_all();
      if (!c) return;
    }
  }
  void forget_speech() {
    std::lock_guard<std::mutex> l(mutex);
    speech_chunks = 0;
  }
  bool wait_for_speech() {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, kLiveness, [&] { return speech_chunks > 0; });
  }
  bool wait_closed() {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, kLiveness, [&] { return closed; });
  }
};

// Standard error into a file for a while, so that a line written by another
// thread can be waited for.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path file) : file_(std::move(file)) {
    saved_ = dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  bool wait_for(const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (contents().find(text) != std::string::npos) return true;
    return false;
  }
  std::string contents() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Watches, every few milliseconds until stopped, that the capture thread
// running when it began is still there under its name and that the pipeline
// counts no thread more or less (a capture thread and a recogniser). Names
// alone would not do: a thread that the capture thread creates carries its
// name for a moment.
class CaptureThreadWatch {
 public:
  explicit CaptureThreadWatch(pid_t capture_thread)
      : tid_(std::to_string(capture_thread)), thread_([this] { watch(); }) {}
  ~CaptureThreadWatch() { stop(); }
  void stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int looks() const { return looks_; }
  int capture_thread_missing() const { return missing_; }
  int other_thread_counts() const { return other_counts_; }

 private:
  static std::string comm_of(const std::filesystem::path& task) {
    std::ifstream comm(task / "comm");
    std::string line;
    std::getline(comm, line);
    return line;
  }
  void watch() {
    const std::filesystem::path task = std::filesystem::path("/proc/self/task") / tid_;
    while (!done_.load()) {
      ++looks_;
      if (comm_of(task) != "audio-recording") ++missing_;
      if (live_pipeline_threads() != 2) ++other_counts_;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string tid_;
  std::atomic<bool> done_{false};
  int looks_ = 0;
  int missing_ = 0;
  int other_counts_ = 0;
  std::thread thread_;
};

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A log file of the test's own, whose lines other threads write.
class OwnLog {
 public:
  std::string text() const { return file_text(log_file_path()); }
  // Waits until `line` has been logged `times` times.
  bool wait_for(const std::string& line, std::size_t times = 1) const {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (count_of(text(), line) >= times) return true;
    return false;
  }

 private:
  testing::OwnLogFolder folder_;
};

long long ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

class AudioCaptureIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_RUNNING.store(false);
    start_daemon();
    // About ten seconds of speech: the first data may take a while. Kept
    // apart from the daemon's folder, which goes with the daemon.
    folder = std::filesystem::temp_directory_path() / fmt::format("velmira-capture-test-{}", getpid());
    std::filesystem::create_directories(folder);
    const auto words = folder / "words.wav";
    speech = folder / "speech.wav";
    ASSERT_TRUE(testing::speak_to_wav("The quick brown fox jumps over the lazy dog.", words).ok());
    ASSERT_TRUE(testing::run_program({"sox", words.string(), speech.string(), "repeat", "3"}).ok());

    workers = default_pipeline_workers();
    workers.recogniser = [this](Receiver<AudioChunk> rx, Sender<TranslationRequest>, AppHandlePtr) {
      std::shared_ptr<ChunkTap> mine = tap;  // the test moves on to a new tap later
      mine->run(std::move(rx));
    };
    workers.dispatcher = [](Receiver<TranslationRequest> rx, AppHandlePtr) {
      while (rx.recv()) {
      }
    };
    workers.capture = [this](AppHandlePtr handle, Sender<AudioChunk> chunks) {
      capture_tid.store(gettid());
      run_audio_capture(std::move(handle), std::move(chunks));
      capture_ended_at.store(std::chrono::steady_clock::now());
    };
  }

  void TearDown() override {
    stop_pipeline();
    wait_for_workers_to_end();
    for (long long ms : release_ms) std::printf("[measure] capture streams released %lld ms after the stop\n", ms);
    player.reset();
    daemon.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  static void wait_for_workers_to_end() {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness;
         live_pipeline_threads() > 0 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
  }

  void start_daemon() {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started.ok()) << started.error();
    daemon = std::move(started).value();
  }

  // The recording streams the server holds for clients; -1 when it cannot say.
  int recording_streams() {
    Result<int> n = daemon->client_recording_streams();
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : -1;
  }

  void play_into(const std::string& sink) {
    auto p = PulsePlayer::start(sink, speech);
    ASSERT_TRUE(p.ok()) << p.error();
    player = std::move(p).value();
  }

  void start_with(const std::string& source) {
    *AUDIO_SOURCE.lock() = source;
    tap = std::make_shared<ChunkTap>();
    ASSERT_TRUE(start_pipeline(app, workers).ok());
  }

  // Stops and notes how long the capture took to release its streams
  // (printed at the end of the test; not asserted).
  void stop_and_measure() {
    const auto stopped_at = std::chrono::steady_clock::now();
    stop_pipeline();
    ASSERT_TRUE(tap->wait_closed()) << "a stream still holds a chunk sender";
    wait_for_workers_to_end();
    ASSERT_EQ(live_pipeline_threads(), 0);
    release_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(capture_ended_at.load() - stopped_at).count());
  }

  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<PulsePlayer> player;
  std::filesystem::path folder;
  std::filesystem::path speech;
  std::vector<long long> release_ms;
  PipelineWorkers workers;
  std::shared_ptr<ChunkTap> tap = std::make_shared<ChunkTap>();
  std::atomic<std::chrono::steady_clock::time_point> capture_ended_at{};
  std::atomic<pid_t> capture_tid{0};  // of the latest capture thread
};

struct SourceCase {
  std::string source;
  std::string sink;  // where the speech is played
  std::vector<std::string> lines;
};

TEST_F(AudioCaptureIntegrationTest, SpeechReachesTheChunkChannelFromEachSingleSource) {
  const std::vector<SourceCase> cases = {
      {"system",
       PulseDaemon::kSpeakers,
       {"[audio] Starting capture, source=system\n", "[audio] Loopback stream active (Velmira-Speakers)\n"}},
      {"mic",
       PulseDaemon::kMicFeed,
       {"[audio] Starting capture, source=mic\n",
        "[audio] Initializing microphone input device: Velmira-Microphone\n",
        "[audio] Microphone stream active (Velmira-Microphone)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ::testing::internal::CaptureStdout();
    start_with(c.source);
    play_into(c.sink);
    EXPECT_TRUE(tap->wait_for_speech());
    stop_and_measure();
    player.reset();
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const auto& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));
    EXPECT_FALSE(app->events_named("mic-volume").empty());
  }
}

TEST_F(AudioCaptureIntegrationTest, AutoMixesTheMicrophoneAndTheLoopback) {
  ::testing::internal::CaptureStdout();
  start_with("auto");
  // One side at a time, each through the same mixer into the one channel.
  for (const char* sink : {PulseDaemon::kMicFeed, PulseDaemon::kSpeakers}) {
    SCOPED_TRACE(sink);
    play_into(sink);
    EXPECT_TRUE(tap->wait_for_speech());
    player.reset();
    std::this_thread::sleep_for(500ms);  // what was under way has arrived
    tap->forget_speech();
  }
  stop_and_measure();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[audio] Starting capture, source=auto\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Microphone stream active (Velmira-Microphone)\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Loopback stream active (Velmira-Speakers)\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));
}

TEST_F(AudioCaptureIntegrationTest, ADaemonThatDiesIsReportedAndARestartCapturesAgain) {
  StderrToFile err(std::filesystem::temp_directory_path() / fmt::format("velmira-stderr-{}.txt", getpid()));
  start_with("system");
  play_into(PulseDaemon::kSpeakers);
  ASSERT_TRUE(tap->wait_for_speech());

  daemon->kill_now();
  EXPECT_TRUE(err.wait_for("[audio] Stream callback error: "));
  player.reset();
  // The capture thread keeps running (it waits for the server) until a restart.
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(live_pipeline_threads(), 2);

  start_daemon();
  std::shared_ptr<ChunkTap> old_tap = tap;
  tap = std::make_shared<ChunkTap>();
  restart_pipeline(app, workers);
  EXPECT_TRUE(old_tap->wait_closed());
  play_into(PulseDaemon::kSpeakers);
  EXPECT_TRUE(tap->wait_for_speech());
  stop_and_measure();
  EXPECT_THAT(err.contents(), HasSubstr("[audio] Stream callback error: Connection terminated\n"));
}

// A microphone unplugged mid-capture ends its stream with one error line; the
// server does not move the stream to another source (which could be the
// speakers' monitor, recording the playback twice), and the loopback of
// "auto" goes on.
TEST_F(AudioCaptureIntegrationTest, AVanishedMicrophoneStaysDeadAndTheLoopbackGoesOn) {
  StderrToFile err(std::filesystem::temp_directory_path() / fmt::format("velmira-stderr-{}.txt", getpid()));
  start_with("auto");
  play_into(PulseDaemon::kMicFeed);
  ASSERT_TRUE(tap->wait_for_speech());
  player.reset();
  ASSERT_EQ(recording_streams(), 2);

  ASSERT_TRUE(daemon->unload_microphone().ok());
  EXPECT_TRUE(err.wait_for("[audio] Stream callback error: "));
  std::this_thread::sleep_for(500ms);  // time for a move, were the stream movable
  EXPECT_EQ(recording_streams(), 1) << "only the loopback records";

  tap->forget_speech();
  play_into(PulseDaemon::kSpeakers);
  EXPECT_TRUE(tap->wait_for_speech());
  player.reset();
  stop_and_measure();
  const std::string lines = err.contents();
  size_t count = 0;
  for (size_t at = 0; (at = lines.find("[audio] Stream callback error", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << lines;
}

// A sound server that hangs (stopped, its socket still accepting) costs a
// restart and a stop a few seconds, not the library's 30 s per connection:
// connections and device queries have a short deadline, and a capture thread
// that met a dead connection does not try again. The bound guards a hang.
TEST_F(AudioCaptureIntegrationTest, AFrozenServerHoldsUpARestartAndAStopOnlyBriefly) {
  start_with("auto");
  play_into(PulseDaemon::kSpeakers);
  ASSERT_TRUE(tap->wait_for_speech());
  player.reset();

  daemon->freeze();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  restart_pipeline(app, workers);  // the new capture thread meets the frozen server
  restart_pipeline(app, workers);  // and this one its leftovers
  const auto t1 = Clock::now();
  stop_pipeline();
  wait_for_workers_to_end();
  const auto t2 = Clock::now();
  EXPECT_EQ(live_pipeline_threads(), 0);
  std::printf("[measure] two restarts %lld ms, stop until every worker ended %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count()));
  EXPECT_LT(t1 - t0, 10s);
  EXPECT_LT(t2 - t1, 10s);
  daemon->thaw();
}

// A sound server killed and started again on the same socket: the capture
// thread says so, tries again about once a second and reopens both streams
// of "auto" by itself, so that speech reaches the recogniser again without a
// restart; one capture thread exists all along.
TEST_F(AudioCaptureIntegrationTest, CaptureComesBackByItselfWhenTheSoundServerRestarts) {
  const OwnLog log;
  start_with("auto");
  ASSERT_TRUE(pipeline_threads_become(1));
  CaptureThreadWatch watch(capture_tid.load());
  play_into(PulseDaemon::kSpeakers);
  ASSERT_TRUE(tap->wait_for_speech());
  player.reset();

  daemon->kill_now();
  EXPECT_TRUE(log.wait_for("[audio] Sound server connection lost; reconnecting\n"));
  ASSERT_TRUE(daemon->start_again().ok());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(log.wait_for("[audio] Sound server back; capture streams reopened, source=auto\n"));
  const auto reopened = std::chrono::steady_clock::now();
  tap->forget_speech();
  play_into(PulseDaemon::kMicFeed);
  EXPECT_TRUE(tap->wait_for_speech());
  const auto heard = std::chrono::steady_clock::now();
  player.reset();
  EXPECT_EQ(recording_streams(), 2);
  tap->forget_speech();
  play_into(PulseDaemon::kSpeakers);
  EXPECT_TRUE(tap->wait_for_speech());
  player.reset();

  watch.stop();
  stop_and_measure();
  std::printf("[measure] streams reopened %lld ms and speech heard %lld ms after the new server answered\n",
              ms_between(back, reopened), ms_between(back, heard));
  EXPECT_GT(watch.looks(), 0);
  EXPECT_EQ(watch.capture_thread_missing(), 0) << "the capture thread was replaced";
  EXPECT_EQ(watch.other_thread_counts(), 0) << "the pipeline ran another thread";
  const std::string lines = log.text();
  EXPECT_EQ(count_of(lines, "Sound server connection lost"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "Sound server back"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Starting capture"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Microphone stream active (Velmira-Microphone)\n"), 2u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Loopback stream active (Velmira-Speakers)\n"), 2u) << lines;
}

// While the capture waits for a server that is gone, or is in the middle of
// a try to reach one that accepts the connection and then never answers, a
// stop ends it at once (not at the end of the connection's 3 s deadline),
// and so does a restart, whose pipeline then runs alone. The bound is
// generous; the figures are printed.
TEST_F(AudioCaptureIntegrationTest, AStopOrARestartEndsTheWaitForTheServerAndATryToReachIt) {
  struct Case {
    bool restart;
    bool silent_server;  // a try is under way on a server that does not answer
  };
  const OwnLog log;
  std::size_t round = 0;
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    const std::string what = fmt::format("{} while {}", c.restart ? "restart" : "stop",
                                         c.silent_server ? "trying a server that does not answer" : "waiting");
    SCOPED_TRACE(what);
    ++round;
    start_with("system");
    ASSERT_TRUE(log.wait_for("[audio] Loopback stream active", round));
    daemon->kill_now();
    ASSERT_TRUE(log.wait_for("[audio] Sound server connection lost; reconnecting\n", round));
    std::unique_ptr<SilentSocketServer> silent;
    if (c.silent_server) {
      auto listening = SilentSocketServer::listen(daemon->socket());
      ASSERT_TRUE(listening.ok()) << listening.error();
      silent = std::move(listening).value();
      ASSERT_TRUE(silent->wait_for_connections(1, kLiveness)) << "no try reached the socket";
    }

    const auto asked = std::chrono::steady_clock::now();
    std::shared_ptr<ChunkTap> old_tap = tap;
    if (c.restart) {
      tap = std::make_shared<ChunkTap>();
      restart_pipeline(app, workers);
    } else {
      stop_pipeline();
    }
    ASSERT_TRUE(old_tap->wait_closed());
    const long long ms = ms_between(asked, old_tap->closed_at);
    silent.reset();  // the new pipeline's first opening is not cut short
    if (c.restart) {
      EXPECT_TRUE(pipeline_threads_become(1));
      stop_pipeline();
    }
    wait_for_workers_to_end();
    EXPECT_EQ(live_pipeline_threads(), 0);
    std::printf("[measure] %s: the capture let go of its channel %lld ms after it was asked\n", what.c_str(), ms);
    EXPECT_LT(ms, 2000) << "the wait or the try ran on";
    ASSERT_TRUE(daemon->start_again().ok());
  }
  EXPECT_EQ(count_of(log.text(), "Sound server back"), 0u);
}

// A server that comes back with the speakers before the microphone (a
// session manager creating the devices one by one): the loopback runs alone,
// the microphone is tried again about once a second, opens once it is there,
// says so in one line, and its speech reaches the channel.
TEST_F(AudioCaptureIntegrationTest, AMicrophoneThatComesBackAfterTheServerOpensByItself) {
  const OwnLog log;
  start_with("auto");
  ASSERT_TRUE(log.wait_for("[audio] Microphone stream active (Velmira-Microphone)\n"));
  ASSERT_TRUE(log.wait_for("[audio] Loopback stream active (Velmira-Speakers)\n"));
  daemon->kill_now();
  EXPECT_TRUE(log.wait_for("[audio] Sound server connection lost; reconnecting\n"));
  ASSERT_TRUE(daemon->start_again({.microphone = false}).ok());
  EXPECT_TRUE(log.wait_for("[audio] Sound server back; capture streams reopened, source=auto\n"));
  EXPECT_EQ(recording_streams(), 1) << "the loopback alone";

  ASSERT_TRUE(daemon->load_microphone().ok());
  const auto appeared = std::chrono::steady_clock::now();
  EXPECT_TRUE(log.wait_for("[audio] Microphone stream reopened\n"));
  const auto reopened = std::chrono::steady_clock::now();
  EXPECT_EQ(recording_streams(), 2);
  tap->forget_speech();
  play_into(PulseDaemon::kMicFeed);
  EXPECT_TRUE(tap->wait_for_speech());
  const auto heard = std::chrono::steady_clock::now();
  player.reset();
  stop_and_measure();
  std::printf("[measure] the microphone's stream reopened %lld ms and its speech was heard %lld ms after it appeared\n",
              ms_between(appeared, reopened), ms_between(appeared, heard));
  const std::string lines = log.text();
  EXPECT_EQ(count_of(lines, "Sound server back"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Microphone stream reopened\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Microphone stream active (Velmira-Microphone)\n"), 2u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Loopback stream active (Velmira-Speakers)\n"), 2u) << lines;
}

// A capture started while the sound server is not there yet (a session that
// starts the program first) says so once, waits for it, and opens its
// streams once it answers: speech from both sides arrives.
TEST_F(AudioCaptureIntegrationTest, ACaptureStartedBeforeTheSoundServerBeginsOnceItIsUp) {
  const OwnLog log;
  daemon->kill_now();
  start_with("auto");
  ASSERT_TRUE(log.wait_for("[audio] Sound server not reachable; waiting for it\n"));
  EXPECT_EQ(count_of(log.text(), "stream active"), 0u);
  ASSERT_TRUE(daemon->start_again().ok());
  const auto up = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.wait_for("[audio] Sound server reachable; capture streams opened, source=auto\n"));
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(recording_streams(), 2);
  play_into(PulseDaemon::kMicFeed);
  EXPECT_TRUE(tap->wait_for_speech());
  player.reset();
  tap->forget_speech();
  play_into(PulseDaemon::kSpeakers);
  EXPECT_TRUE(tap->wait_for_speech());
  player.reset();
  stop_and_measure();
  std::printf("[measure] streams opened %lld ms after the server came up\n", ms_between(up, opened));
  const std::string lines = log.text();
  EXPECT_EQ(count_of(lines, "[audio] Microphone stream active (Velmira-Microphone)\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "[audio] Loopback stream active (Velmira-Speakers)\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "Sound server not reachable"), 1u) << lines;
}

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A microphone that is there but refuses every stream (the server holds as
// many on it as a source may have) is tried on: after the opening's own
// lines, one line a minute with the count of tries, and neither threads nor
// open files grow with the tries. Once it takes streams again it opens and
// its speech arrives.
TEST_F(AudioCaptureIntegrationTest, AMicrophoneThatRefusesIsTriedOnQuietlyAndOpensOnceItTakesStreams) {
  const OwnLog log;
  auto filled = testing::PulseSourceFiller::fill(PulseDaemon::kMicrophone);
  ASSERT_TRUE(filled.ok()) << filled.error();
  std::unique_ptr<testing::PulseSourceFiller> filler = std::move(filled).value();
  std::printf("[measure] the server let the microphone have %zu streams\n", filler->streams());
  {
    StderrToFile err(folder / "stderr.txt");
    ::testing::internal::CaptureStdout();
    start_with("mic");
    ASSERT_TRUE(err.wait_for("[audio] Native 16k mic unsupported ("));
    const std::size_t threads_at_first = entries_in("/proc/self/task");
    const std::size_t fds_at_first = entries_in("/proc/self/fd");
    std::size_t most_threads = threads_at_first, most_fds = fds_at_first;
    // Sampled until the first line a minute, which counts the tries.
    const std::string minute_line = "[audio] Microphone device still refuses to open (";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (err.contents().find(minute_line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      most_threads = std::max(most_threads, entries_in("/proc/self/task"));
      most_fds = std::max(most_fds, entries_in("/proc/self/fd"));
      std::this_thread::sleep_for(50ms);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string lines = err.contents();
    ASSERT_NE(lines.find(minute_line), std::string::npos) << lines;
    const std::size_t at = lines.find(minute_line) + minute_line.size();
    const long tries = std::stol(lines.substr(at));
    std::printf("[measure] %ld tries in the first minute; threads %zu..%zu, open files %zu..%zu\n", tries,
                threads_at_first, most_threads, fds_at_first, most_fds);
    EXPECT_GE(tries, 30) << lines;
    EXPECT_LE(tries, 70) << lines;
    EXPECT_EQ(count_of(lines, "[audio] Native 16k mic unsupported"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "\n"), 2u) << lines;
    EXPECT_EQ(count_of(out, "[audio] Initializing microphone input device"), 1u) << out;
    // A try holds a connection or two of its own for a moment (a thread and
    // a few files each); nothing is kept from one try to the next.
    EXPECT_LE(most_threads, threads_at_first + 4);
    EXPECT_LE(most_fds, fds_at_first + 16);
    filler.reset();
    EXPECT_TRUE(log.wait_for("[audio] Microphone stream reopened\n"));
  }
  play_into(PulseDaemon::kMicFeed);
  EXPECT_TRUE(tap->wait_for_speech());
  player.reset();
  EXPECT_EQ(recording_streams(), 1);
  stop_and_measure();
}

// The real workers: one capture thread and one recogniser, also after restarts.
TEST_F(AudioCaptureIntegrationTest, TheRealPipelineRunsOneCaptureThreadAndOneRecogniser) {
  *AUDIO_SOURCE.lock() = "auto";
  ASSERT_TRUE(start_pipeline(app).ok());
  EXPECT_TRUE(pipeline_threads_become(1));
  EXPECT_TRUE(start_pipeline(app).ok());
  for (int i = 0; i < 2; ++i) {
    restart_pipeline(app);
    EXPECT_TRUE(pipeline_threads_become(1));
    EXPECT_EQ(live_pipeline_threads(), 2);
  }
  stop_pipeline();
  EXPECT_TRUE(pipeline_threads_become(0));
}

}  // namespace
}  // namespace velmira
