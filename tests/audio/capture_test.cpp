// The capture thread over a fake device layer: which streams each source
// opens, the microphone's fallback to the device's own format, the lines it
// writes and the release of every stream at the stop.
#include "audio/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/process_values.hpp"
#include "tests/audio/dsp_test_clock.hpp"
#include "tests/support/own_log_folder.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* direction_name(DeviceDirection d) { return d == DeviceDirection::Capture ? "mic" : "loopback"; }

// Shared between the fake host and its streams, so that tests can see what
// happened after the capture thread has dropped everything.
struct FakeLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "open mic 1ch 16000Hz f32", "start mic", "release mic"
  std::map<std::string, DataCallback> callbacks;  // by direction name, while open
  std::map<std::string, ErrorCallback> error_callbacks;
  bool server_gone = false;  // what every open stream answers
  int server_checks = 0;     // how often streams were asked

  void add(std::string e) {
    {
      std::lock_guard<std::mutex> l(mutex);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(mutex);
    return events;
  }
  void wait_for_event(const std::string& e, long times = 1) {
    std::unique_lock<std::mutex> l(mutex);
    changed.wait(l, [&] { return std::count(events.begin(), events.end(), e) >= times; });
  }
  void wait_for_server_checks(int n) {
    std::unique_lock<std::mutex> l(mutex);
    changed.wait(l, [&] { return server_checks >= n; });
  }
  void set_server_gone(bool gone) {
    std::lock_guard<std::mutex> l(mutex);
    server_gone = gone;
  }
};

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeLog> log, std::string side, Status start_result)
      : log_(std::move(log)), side_(std::move(side)), start_result_(std::move(start_result)) {}
  ~FakeStream() override {
    {
      std::lock_guard<std::mutex> l(log_->mutex);
      log_->callbacks.erase(side_);
      log_->error_callbacks.erase(side_);
    }
    log_->add("release " + side_);
  }
  Status start_stream() override {
    log_->add("start " + side_);
    return start_result_;
  }
  bool server_gone() override {
    bool gone = false;
    {
      std::lock_guard<std::mutex> l(log_->mutex);
      ++log_->server_checks;
      gone = log_->server_gone;
    }
    log_->changed.notify_all();
    return gone;
  }

 private:
  std::shared_ptr<FakeLog> log_;
  std::string side_;
  Status start_result_;
};

std::string format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I16: return "i16";
    case SampleFormat::Unsupported: return "other";
  }
  return "?";
}

// One device per direction, each with a configurable name, own format and
// answers to the openings (in order; success once the list is used up).
struct FakeDevice {
  bool present = true;
  Result<std::string> name = std::string("Fake");
  Result<StreamConfig> config = StreamConfig{2, 48000, SampleFormat::I16};
  std::vector<Status> open_results;
  Status start_result = ok_status();
  bool refuses = false;  // every opening fails, as a device that is busy
};

FakeDevice named_device(std::string name, StreamConfig config) {
  FakeDevice d;
  d.name = std::move(name);
  d.config = config;
  return d;
}

class FakeHost final : public AudioHost {
 public:
  FakeDevice mic = named_device("Fake Mic", StreamConfig{2, 48000, SampleFormat::I16});
  FakeDevice speakers = named_device("Fake Speakers", StreamConfig{2, 44100, SampleFormat::F32});
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  bool unreachable = false;  // stands for a sound server that does not answer
  int mic_lookups = 0;       // default_audio_device calls, by direction
  int speaker_lookups = 0;

  std::optional<AudioDevice> default_audio_device(DeviceDirection d) override {
    ++(d == DeviceDirection::Capture ? mic_lookups : speaker_lookups);
    if (!device(d).present) return std::nullopt;
    return AudioDevice{d, direction_name(d)};
  }
  Result<std::string> audio_device_name(const AudioDevice& d) override { return device(d.direction).name; }
  Result<StreamConfig> audio_device_default_config(const AudioDevice& d) override {
    return device(d.direction).config;
  }
  Result<AudioStreamPtr> open_input_stream(const AudioDevice& d, const StreamConfig& c, DataCallback on_data,
                                           ErrorCallback on_error) override {
    FakeDevice& dev = device(d.direction);
    const std::string side = direction_name(d.direction);
    const bool f32_callback = std::holds_alternative<F32BlockCallback>(on_data);
    log->add(fmt::format("open {} {}ch {}Hz {} cb={}", side, c.channels, c.sample_rate, format_name(c.format),
                         f32_callback ? "f32" : "i16"));
    if (dev.refuses) return Error{"Too large"};
    Status result = ok_status();
    if (!dev.open_results.empty()) {
      result = dev.open_results.front();
      dev.open_results.erase(dev.open_results.begin());
    }
    if (!result) return Error{result.error()};
    {
      std::lock_guard<std::mutex> l(log->mutex);
      log->callbacks[side] = std::move(on_data);
      log->error_callbacks[side] = std::move(on_error);
    }
    return AudioStreamPtr(std::make_unique<FakeStream>(log, side, dev.start_result));
  }

  bool server_unreachable() override { return unreachable; }

  FakeDevice& device(DeviceDirection d) { return d == DeviceDirection::Capture ? mic : speakers; }
};

// What one capture run printed, and what reached the chunk channel.
struct CaptureRun {
  std::string out;
  std::string err;
  std::vector<std::string> events;
  bool channel_closed_after = false;
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_RUNNING.store(false);
    *AUDIO_SOURCE.lock() = "";
  }
  void set_source(const std::string& s) { *AUDIO_SOURCE.lock() = s; }

  // A run whose stop has come before the opening: the capture opens what the
  // source asks for, then releases it all at once.
  CaptureRun run_stopped() {
    auto [tx, rx] = make_channel<AudioChunk>();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_audio_capture(app, std::move(tx), host);
    CaptureRun run;
    run.out = ::testing::internal::GetCapturedStdout();
    run.err = ::testing::internal::GetCapturedStderr();
    run.events = host.log->snapshot();
    run.channel_closed_after = rx.try_recv().status == RecvStatus::Closed;
    return run;
  }

  // Runs the capture on its own thread until stop().
  Receiver<AudioChunk> start_running() {
    auto [tx, rx] = make_channel<AudioChunk>();
    CAPTURE_RUNNING.store(true);
    thread = std::thread([this, tx = std::move(tx)]() mutable { run_audio_capture(app, std::move(tx), host); });
    return std::move(rx);
  }
  // The same with a sound server that can go away (see server()). The
  // mixer's clock stands still, so that blocks the test delivers one after
  // the other are of one moment, however long the machine takes between.
  Receiver<AudioChunk> start_running_with_server() {
    auto [tx, rx] = make_channel<AudioChunk>();
    CAPTURE_RUNNING.store(true);
    thread = std::thread([this, tx = std::move(tx)]() mutable {
      run_audio_capture(app, std::move(tx), server(), {}, standing_clock);
    });
    return std::move(rx);
  }
  // Device layers over a server that can go away: while it is away, each
  // new one finds no device; once back, it is `host` again.
  AudioHostFactory server() {
    away.mic.present = away.speakers.present = false;
    away.unreachable = true;
    return [this](const WakeSignal* stop) -> std::shared_ptr<AudioHost> {
      std::lock_guard<std::mutex> l(server_mutex);
      ++hosts_made;
      hosts_with_stop += stop != nullptr;
      server_changed.notify_all();
      return std::shared_ptr<AudioHost>(server_up ? &host : &away, [](AudioHost*) {});
    };
  }
  // Runs the capture on this thread in virtual time: each pause moves the
  // clock on by its length, then `script` does what happens at that moment;
  // the capture stops at the first pause where it answers false, or after
  // ten virtual minutes.
  // What reaches the chunk channel is in `virtual_rx`.
  void run_in_virtual_time(const std::function<bool(long long now_ms)>& script) {
    auto [tx, rx] = make_channel<AudioChunk>();
    virtual_rx = std::make_unique<Receiver<AudioChunk>>(std::move(rx));
    CAPTURE_RUNNING.store(true);
    // The mixer places the sides by this clock too, so that what the script
    // delivers at one moment is of one moment, however the machine is loaded.
    testing::ManualClock clock;
    const std::int64_t start_ms = clock.wall_ms - virtual_ms;
    const CapturePause pause = [&](std::chrono::milliseconds p) {
      virtual_ms += p.count();
      clock.wall_ms = start_ms + virtual_ms;
      pauses_at.push_back(virtual_ms);
      if (!script(virtual_ms) || virtual_ms >= 600'000) CAPTURE_RUNNING.store(false);
      return CAPTURE_RUNNING.load();
    };
    run_audio_capture(app, std::move(tx), server(), pause, clock);
  }
  int hosts() {
    std::lock_guard<std::mutex> l(server_mutex);
    return hosts_made;
  }
  void server_goes_away() {
    {
      std::lock_guard<std::mutex> l(server_mutex);
      server_up = false;
    }
    host.log->set_server_gone(true);
  }
  void server_comes_back() {
    host.log->set_server_gone(false);
    std::lock_guard<std::mutex> l(server_mutex);
    server_up = true;
  }
  void wait_for_hosts(int n) {
    std::unique_lock<std::mutex> l(server_mutex);
    server_changed.wait(l, [&] { return hosts_made >= n; });
  }
  void stop() {
    CAPTURE_RUNNING.store(false);
    thread.join();
  }
  template <typename T>
  void deliver(const std::string& side, std::vector<T> block) {
    std::lock_guard<std::mutex> l(host.log->mutex);
    auto& cb = host.log->callbacks.at(side);
    using Callback = std::function<void(std::span<const T>)>;
    std::get<Callback>(cb)(std::span<const T>(block));
  }

  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  FakeHost host;
  FakeHost away;  // the device layer while the sound server is away
  std::mutex server_mutex;
  std::condition_variable server_changed;
  bool server_up = true;
  int hosts_made = 0;
  int hosts_with_stop = 0;  // made for a try, with the capture's stop signal
  long long virtual_ms = 0;
  testing::ManualClock standing_clock;
  std::vector<long long> pauses_at;  // virtual time at the end of each pause
  std::unique_ptr<Receiver<AudioChunk>> virtual_rx;
  std::thread thread;
};

// Poisons AUDIO_SOURCE for the rest of the process (ctest runs each test in
// a process of its own).
TEST_F(CaptureTest, CurrentAudioSourceIsTheStoredTextOrAuto) {
  EXPECT_EQ(current_audio_source(), "auto");
  set_source(" Mic");
  EXPECT_EQ(current_audio_source(), " Mic");
  try {
    auto guard = AUDIO_SOURCE.lock();
    throw std::runtime_error("fail while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_audio_source(), "auto");
}

struct SourceCase {
  std::string source;
  std::vector<std::string> events;
};

TEST_F(CaptureTest, EachSourceOpensItsStreams) {
  const std::string mic_native = "open mic 1ch 16000Hz f32 cb=f32";
  const std::string loopback = "open loopback 2ch 44100Hz f32 cb=f32";
  const std::vector<SourceCase> cases = {
      {"mic", {mic_native, "start mic", "release mic"}},
      {"system", {loopback, "start loopback", "release loopback"}},
      {"auto", {mic_native, "start mic", loopback, "start loopback", "release mic", "release loopback"}},
      {"", {mic_native, "start mic", loopback, "start loopback", "release mic", "release loopback"}},
      {"Mic", {}},
      {"mic ", {}},
      {"speakers", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("source '" + c.source + "'");
    host.log = std::make_shared<FakeLog>();
    set_source(c.source);
    CaptureRun run = run_stopped();
    EXPECT_EQ(run.events, c.events);
    const std::string shown = c.source.empty() ? "auto" : c.source;
    EXPECT_THAT(run.out, HasSubstr("[audio] Starting capture, source=" + shown + "\n"));
    EXPECT_THAT(run.out, HasSubstr("[audio] Audio capture streams stopped\n"));
    EXPECT_TRUE(run.channel_closed_after) << "a stream context still holds a sender";
    if (c.events.empty()) {
      EXPECT_THAT(run.out, Not(HasSubstr("stream active")));
      EXPECT_THAT(run.out, Not(HasSubstr("Initializing")));
    }
  }
}

TEST_F(CaptureTest, MicrophoneLinesNameTheDevice) {
  set_source("mic");
  CaptureRun run = run_stopped();
  EXPECT_THAT(run.out, HasSubstr("[audio] Initializing microphone input device: Fake Mic\n"));
  EXPECT_THAT(run.out, HasSubstr("[audio] Microphone stream active (Fake Mic)\n"));
  EXPECT_EQ(run.err, "");
}

TEST_F(CaptureTest, NativeRefusalFallsBackToTheDeviceFormat) {
  set_source("mic");
  host.mic.open_results = {Status::failure("format not supported")};
  CaptureRun run = run_stopped();
  EXPECT_EQ(run.err, "[audio] Native 16k mic unsupported (format not supported), using resampler\n");
  EXPECT_EQ(run.events, (std::vector<std::string>{"open mic 1ch 16000Hz f32 cb=f32", "open mic 2ch 48000Hz i16 cb=i16",
                                                  "start mic", "release mic"}));
  EXPECT_THAT(run.out, HasSubstr("[audio] Microphone stream active (Fake Mic)\n"));
}

// Only the start line and the stream-active lines reach the log file; the
// rest are console lines, the refused native format on standard error.
TEST_F(CaptureTest, EachLineGoesToItsOwnStreams) {
  testing::TempFolder tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);  // a log file of this test's own
  ::unsetenv("XDG_RUNTIME_DIR");  // else the log would go to the desktop session's folder
  set_source("auto");
  host.mic.open_results = {Status::failure("format not supported")};
  CaptureRun run = run_stopped();
  EXPECT_EQ(testing::read_file(log_file_path()),
            "[audio] Starting capture, source=auto\n"
            "[audio] Microphone stream active (Fake Mic)\n"
            "[audio] Loopback stream active (Fake Speakers)\n");
  EXPECT_EQ(run.out,
            "[audio] Starting capture, source=auto\n"
            "[audio] Initializing microphone input device: Fake Mic\n"
            "[audio] Microphone stream active (Fake Mic)\n"
            "[audio] Loopback stream active (Fake Speakers)\n"
            "[audio] Audio capture streams stopped\n");
  EXPECT_EQ(run.err, "[audio] Native 16k mic unsupported (format not supported), using resampler\n");
}

struct FallbackFailure {
  std::string what;
  std::function<void(FakeDevice&)> arrange;
  std::vector<std::string> mic_events;
};

TEST_F(CaptureTest, AFailedMicrophoneLeavesTheLoopbackRunning) {
  const std::string native = "open mic 1ch 16000Hz f32 cb=f32";
  const std::vector<FallbackFailure> cases = {
      {"no own format", [](FakeDevice& d) { d.config = Error{"no format"}; }, {native}},
      {"unusable own format", [](FakeDevice& d) { d.config = StreamConfig{2, 48000, SampleFormat::Unsupported}; },
       {native}},
      {"own format refused too",
       [](FakeDevice& d) { d.open_results.push_back(Status::failure("busy")); },
       {native, "open mic 2ch 48000Hz i16 cb=i16"}},
      {"start fails",
       [](FakeDevice& d) {
         d.open_results.clear();
         d.start_result = Status::failure("cannot start");
       },
       {native, "start mic", "release mic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host = FakeHost();
    host.mic.open_results = {Status::failure("format not supported")};
    c.arrange(host.mic);
    set_source("auto");
    CaptureRun run = run_stopped();
    std::vector<std::string> expected = c.mic_events;
    for (const char* e : {"open loopback 2ch 44100Hz f32 cb=f32", "start loopback", "release loopback"})
      expected.push_back(e);
    EXPECT_EQ(run.events, expected);
    EXPECT_THAT(run.out, Not(HasSubstr("Microphone stream active")));
    EXPECT_THAT(run.out, HasSubstr("[audio] Loopback stream active (Fake Speakers)\n"));
  }
}

TEST_F(CaptureTest, DevicesWithoutNamesUseTheFallbackNames) {
  host.mic.name = Error{"no name"};
  host.speakers.name = Error{"no name"};
  set_source("auto");
  CaptureRun run = run_stopped();
  EXPECT_THAT(run.out, HasSubstr("[audio] Initializing microphone input device: Microphone\n"));
  EXPECT_THAT(run.out, HasSubstr("[audio] Microphone stream active (Microphone)\n"));
  EXPECT_THAT(run.out, HasSubstr("[audio] Loopback stream active (Speakers)\n"));
}

TEST_F(CaptureTest, MissingDevicesOpenNothingAndWriteNothing) {
  host.mic.present = false;
  host.speakers.present = false;
  for (const char* source : {"mic", "system", "auto"}) {
    SCOPED_TRACE(source);
    host.log = std::make_shared<FakeLog>();
    set_source(source);
    CaptureRun run = run_stopped();
    EXPECT_TRUE(run.events.empty());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, fmt::format("[audio] Starting capture, source={}\n[audio] Audio capture streams stopped\n",
                                   source));
  }
}

TEST_F(CaptureTest, NativeMicrophoneBlocksReachTheChannelUnchanged) {
  set_source("mic");
  Receiver<AudioChunk> rx = start_running();
  host.log->wait_for_event("start mic");
  deliver<float>("mic", {0.25f, 1.5f, -0.5f});
  stop();
  Received<AudioChunk> got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(*got.value, (AudioChunk{0.25f, 1.5f, -0.5f}));
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(app->events_named("mic-volume").size(), 1u);
}

TEST_F(CaptureTest, FallbackMicrophoneBlocksAreResampledTo16kMono) {
  set_source("mic");
  host.mic.open_results = {Status::failure("format not supported")};
  Receiver<AudioChunk> rx = start_running();
  host.log->wait_for_event("start mic");
  // 480 stereo frames at 48 kHz: 10 ms, so 160 samples at 16 kHz.
  std::vector<std::int16_t> block(960, 16384);
  deliver<std::int16_t>("mic", block);
  stop();
  Received<AudioChunk> got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  ASSERT_EQ(got.value->size(), 160u);
  EXPECT_FLOAT_EQ((*got.value)[0], 16384.0f / 32767.0f);
}

TEST_F(CaptureTest, AutoWithoutMicrophoneFeedsTheLoopbackThroughTheMixer) {
  host.mic.present = false;
  host.speakers.config = StreamConfig{1, 16000, SampleFormat::F32};
  set_source("auto");
  ::testing::internal::CaptureStdout();
  Receiver<AudioChunk> rx = start_running();
  host.log->wait_for_event("start loopback");
  // The mixer sends one side alone once it holds 480 samples.
  deliver<float>("loopback", std::vector<float>(320, 0.5f));
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  deliver<float>("loopback", std::vector<float>(160, 0.5f));
  stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  Received<AudioChunk> got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(got.value->size(), 480u);
  EXPECT_THAT(out, Not(HasSubstr("icrophone")));
  EXPECT_THAT(out, HasSubstr("[audio] Loopback stream active (Fake Speakers)\n"));
}

TEST_F(CaptureTest, BlocksAfterTheStopAreDropped) {
  set_source("system");
  Receiver<AudioChunk> rx = start_running();
  host.log->wait_for_event("start loopback");
  {
    // Holding the fake's lock keeps the stream from being released meanwhile.
    std::lock_guard<std::mutex> l(host.log->mutex);
    CAPTURE_RUNNING.store(false);
    std::vector<float> block(882, 0.5f);
    std::get<F32BlockCallback>(host.log->callbacks.at("loopback"))(block);
  }
  thread.join();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_TRUE(app->events_named("mic-volume").empty());
}

TEST_F(CaptureTest, StreamErrorsGoToStandardErrorAndTheThreadKeepsWaiting) {
  set_source("system");
  Receiver<AudioChunk> rx = start_running();
  host.log->wait_for_event("start loopback");
  ::testing::internal::CaptureStderr();
  {
    std::lock_guard<std::mutex> l(host.log->mutex);
    host.log->error_callbacks.at("loopback")("Connection terminated");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[audio] Stream callback error: Connection terminated\n");
  EXPECT_EQ(host.log->snapshot().back(), "start loopback") << "the dead stream stays in its slot";
  stop();
  EXPECT_EQ(host.log->snapshot().back(), "release loopback");
}

long count(const std::vector<std::string>& events, const std::string& e) {
  return std::count(events.begin(), events.end(), e);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The server goes away (every stream's connection ends) and comes back: the
// capture thread says so once, tries again until the server answers, opens
// the streams of the same source again, says so once, and the new streams
// feed the channel through a mixer of their own.
TEST_F(CaptureTest, TheSameSourceIsOpenedAgainWhenTheSoundServerIsBack) {
  const testing::OwnLogFolder log_folder;
  host.speakers.config = StreamConfig{1, 16000, SampleFormat::F32};
  set_source("auto");
  ::testing::internal::CaptureStdout();
  Receiver<AudioChunk> rx = start_running_with_server();
  host.log->wait_for_event("start loopback");
  server_goes_away();
  host.log->wait_for_event("release loopback");
  wait_for_hosts(3);  // the first opening, then two tries while it is away
  server_comes_back();
  host.log->wait_for_event("start loopback", 2);
  deliver<float>("mic", std::vector<float>(160, 0.25f));
  deliver<float>("loopback", std::vector<float>(160, 0.5f));
  stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string mic = "open mic 1ch 16000Hz f32 cb=f32";
  const std::string loopback = "open loopback 1ch 16000Hz f32 cb=f32";
  EXPECT_EQ(host.log->snapshot(),
            (std::vector<std::string>{mic, "start mic", loopback, "start loopback", "release mic", "release loopback",
                                      mic, "start mic", loopback, "start loopback", "release mic",
                                      "release loopback"}));
  EXPECT_TRUE(away.log->snapshot().empty());
  EXPECT_EQ(count_of(out, "[audio] Starting capture, source=auto\n"), 1u);
  EXPECT_EQ(count_of(out, "[audio] Sound server connection lost; reconnecting\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "[audio] Sound server back; capture streams reopened, source=auto\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "[audio] Loopback stream active (Fake Speakers)\n"), 2u);
  EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));
  EXPECT_EQ(testing::read_file(log_file_path()),
            "[audio] Starting capture, source=auto\n"
            "[audio] Microphone stream active (Fake Mic)\n"
            "[audio] Loopback stream active (Fake Speakers)\n"
            "[audio] Sound server connection lost; reconnecting\n"
            "[audio] Microphone stream active (Fake Mic)\n"
            "[audio] Loopback stream active (Fake Speakers)\n"
            "[audio] Sound server back; capture streams reopened, source=auto\n");
  Received<AudioChunk> got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(*got.value, AudioChunk(160, 0.75f));
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed) << "a stream context still holds a sender";
}

// A stream that fails on its own (its device went away) is no lost server:
// it stays dead and nothing is opened again.
TEST_F(CaptureTest, AStreamThatFailsAloneIsNotOpenedAgain) {
  set_source("auto");
  Receiver<AudioChunk> rx = start_running_with_server();
  host.log->wait_for_event("start loopback");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int checks = 0;
  {
    std::lock_guard<std::mutex> l(host.log->mutex);
    host.log->error_callbacks.at("mic")("No such entity");
    checks = host.log->server_checks;
  }
  host.log->wait_for_server_checks(checks + 6);  // three looks at both streams
  stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] Stream callback error: No such entity\n");
  EXPECT_THAT(out, Not(HasSubstr("Sound server")));
  std::lock_guard<std::mutex> l(server_mutex);
  EXPECT_EQ(hosts_made, 1);
}

// Stopped while the server is away, the thread ends without waiting for it
// and without trying again.
TEST_F(CaptureTest, AStopEndsTheRetrying) {
  set_source("system");
  ::testing::internal::CaptureStdout();
  Receiver<AudioChunk> rx = start_running_with_server();
  host.log->wait_for_event("start loopback");
  server_goes_away();
  wait_for_hosts(2);
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::printf("[measure] the retrying capture thread ended %lld ms after the stop\n", static_cast<long long>(ms.count()));
  EXPECT_THAT(out, HasSubstr("[audio] Sound server connection lost; reconnecting\n"));
  EXPECT_THAT(out, Not(HasSubstr("Sound server back")));
  EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

// While the sound server is away the thread wakes at most five times a
// second and tries about once a second, every try with a device layer that
// the stop can cut short (the first opening has none). Virtual time: the
// pauses are counted, not timed.
TEST_F(CaptureTest, WhileTheServerIsAwayTheThreadWakesAtMostFiveTimesASecond) {
  const testing::OwnLogFolder log_folder;
  set_source("system");
  long long lost_at = -1, back_at = -1, reopened_at = -1;
  std::vector<long long> tries_at;
  int hosts_seen = 1;
  run_in_virtual_time([&](long long now) {
    if (hosts() > hosts_seen) {
      hosts_seen = hosts();
      tries_at.push_back(now);
    }
    if (lost_at < 0 && now >= 1000) {
      server_goes_away();
      lost_at = now;
    } else if (back_at < 0 && lost_at >= 0 && now - lost_at >= 10'000) {
      server_comes_back();
      back_at = now;
    } else if (reopened_at < 0 && back_at >= 0 && count(host.log->snapshot(), "start loopback") == 2) {
      reopened_at = now;
    }
    return reopened_at < 0 || now - reopened_at < 3000;
  });
  ASSERT_GE(reopened_at, 0) << "the stream was not opened again";

  const auto wakes_away = std::count_if(pauses_at.begin(), pauses_at.end(),
                                        [&](long long t) { return t > lost_at && t <= back_at; });
  const double per_second = 1000.0 * double(wakes_away) / double(back_at - lost_at);
  std::printf("[measure] %.1f wakes a second while the server was away\n", per_second);
  EXPECT_LE(per_second, 5.0);
  ASSERT_GE(tries_at.size(), 9u);
  for (std::size_t i = 1; i < tries_at.size(); ++i) {
    EXPECT_GE(tries_at[i] - tries_at[i - 1], 800) << "try " << i;
    EXPECT_LE(tries_at[i] - tries_at[i - 1], 1200) << "try " << i;
  }
  EXPECT_LE(reopened_at - back_at, 1200);
  std::lock_guard<std::mutex> l(server_mutex);
  EXPECT_EQ(hosts_with_stop, hosts_made - 1) << "only the first opening goes without the stop signal";
}

struct LateSideCase {
  std::string side;         // comes back after the other: "mic" or "loopback"
  std::string first;        // the side that comes back first
  std::string active_line;  // the late side's stream-active line
  std::string reopened_line;
};

// The server comes back with one side's device before the other's: that
// side runs alone, the other is tried about once a second until its device
// is there, and once it opens it is said in one line and the two are mixed
// again (the first side waits for it instead of going on alone).
TEST_F(CaptureTest, ASideThatComesBackLaterIsTriedUntilItOpens) {
  const std::vector<LateSideCase> cases = {
      {"mic", "loopback", "[audio] Microphone stream active (Fake Mic)\n", "[audio] Microphone stream reopened\n"},
      {"loopback", "mic", "[audio] Loopback stream active (Fake Speakers)\n", "[audio] Loopback stream reopened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side + " late");
    const testing::OwnLogFolder log_folder;
    host = FakeHost();
    host.speakers.config = StreamConfig{1, 16000, SampleFormat::F32};
    FakeDevice& late = c.side == "mic" ? host.mic : host.speakers;
    server_up = true;
    virtual_ms = 0;
    set_source("auto");
    long long back_at = -1, present_at = -1, opened_at = -1;
    int tries_at_back = 0, tries_at_present = 0, tries_at_open = 0, hosts_at_back = 0;
    // The late side's tries, as looks for its device; the device layer of
    // the tries is kept.
    auto tries = [&] { return c.side == "mic" ? host.mic_lookups : host.speaker_lookups; };
    std::optional<Received<AudioChunk>> first_alone, mixed;
    run_in_virtual_time([&](long long now) {
      if (now == 1000) {
        server_goes_away();
        late.present = false;
      } else if (now == 3000) {
        server_comes_back();
        back_at = now;
        tries_at_back = tries();
        hosts_at_back = hosts();
      } else if (now == 9000) {
        late.present = true;
        present_at = now;
        tries_at_present = tries();
      } else if (opened_at < 0 && count(host.log->snapshot(), "start " + c.side) == 2) {
        opened_at = now;
        tries_at_open = tries();
        // The first side waits for the late one again, and the two are summed.
        deliver<float>(c.first, std::vector<float>(480, 0.5f));
        first_alone = virtual_rx->try_recv();
        deliver<float>(c.side, std::vector<float>(480, 0.25f));
        mixed = virtual_rx->try_recv();
      }
      return opened_at < 0 || now - opened_at < 4000;
    });
    ASSERT_GE(opened_at, 0) << "the late side was not opened again";
    EXPECT_LE(opened_at - present_at, 1200);
    // Tries about once a second while the device was missing, none once it is open.
    EXPECT_GE(tries_at_present - tries_at_back, 4);
    EXPECT_LE(tries_at_present - tries_at_back, 7);
    EXPECT_EQ(tries(), tries_at_open);
    EXPECT_LE(hosts() - hosts_at_back, 2) << "a device layer for each try";
    ASSERT_TRUE(first_alone && mixed);
    EXPECT_EQ(first_alone->status, RecvStatus::Empty) << "the first side went on without the late one";
    ASSERT_EQ(mixed->status, RecvStatus::Value);
    EXPECT_EQ(*mixed->value, AudioChunk(480, 0.75f));
    EXPECT_EQ(virtual_rx->try_recv().status, RecvStatus::Closed) << "a stream context still holds a sender";

    const std::string first_active = c.side == "mic" ? "[audio] Loopback stream active (Fake Speakers)\n"
                                                     : "[audio] Microphone stream active (Fake Mic)\n";
    EXPECT_EQ(testing::read_file(log_file_path()),
              "[audio] Starting capture, source=auto\n"
              "[audio] Microphone stream active (Fake Mic)\n"
              "[audio] Loopback stream active (Fake Speakers)\n"
              "[audio] Sound server connection lost; reconnecting\n" +
                  first_active + "[audio] Sound server back; capture streams reopened, source=auto\n" +
                  c.active_line + c.reopened_line);
  }
}

// A side that never had a stream (a computer without a microphone) is not
// looked for after the server comes back: the capture goes on as before.
TEST_F(CaptureTest, ASideThatNeverOpenedIsNotLookedForAfterAReconnect) {
  const testing::OwnLogFolder log_folder;
  host.mic.present = false;
  set_source("auto");
  long long reopened_at = -1;
  int hosts_at_reopen = 0;
  run_in_virtual_time([&](long long now) {
    if (now == 1000) server_goes_away();
    if (now == 2000) server_comes_back();
    if (reopened_at < 0 && count(host.log->snapshot(), "start loopback") == 2) {
      reopened_at = now;
      hosts_at_reopen = hosts();
    }
    return reopened_at < 0 || now - reopened_at < 5000;
  });
  ASSERT_GE(reopened_at, 0);
  EXPECT_EQ(hosts(), hosts_at_reopen);
  EXPECT_THAT(testing::read_file(log_file_path()), Not(HasSubstr("icrophone")));
}

struct StartCase {
  std::string what;
  bool mic_present;
  std::vector<std::string> lines;  // what the log holds
};

// A capture that starts while no sound server answers (the session starts
// the program first) waits for one like a capture that lost its server: a
// try about once a second, every one with a layer that a stop cuts short,
// and the sides of its source once it answers. A side whose device the
// answering server does not have is not looked for.
TEST_F(CaptureTest, ACaptureStartedBeforeTheSoundServerOpensItsStreamsOnceItAnswers) {
  const std::string waiting = "[audio] Sound server not reachable; waiting for it\n";
  const std::string reachable = "[audio] Sound server reachable; capture streams opened, source=auto\n";
  const std::string mic_active = "[audio] Microphone stream active (Fake Mic)\n";
  const std::string loopback_active = "[audio] Loopback stream active (Fake Speakers)\n";
  const std::string start = "[audio] Starting capture, source=auto\n";
  const std::vector<StartCase> cases = {
      {"both devices", true, {start, waiting, mic_active, loopback_active, reachable}},
      {"no microphone", false, {start, waiting, loopback_active, reachable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::OwnLogFolder log_folder;
    host = FakeHost();
    host.mic.present = c.mic_present;
    virtual_ms = 0;
    pauses_at.clear();
    const int hosts_before = hosts();
    int stop_hosts_before = 0;
    {
      std::lock_guard<std::mutex> l(server_mutex);
      stop_hosts_before = hosts_with_stop;
    }
    server_up = false;
    set_source("auto");
    long long opened_at = -1;
    int hosts_at_back = 0, mic_lookups_at_open = 0;
    run_in_virtual_time([&](long long now) {
      if (now == 5000) {
        server_comes_back();
        hosts_at_back = hosts();
      } else if (opened_at < 0 && count(host.log->snapshot(), "start loopback") == 1) {
        opened_at = now;
        mic_lookups_at_open = host.mic_lookups;
      }
      return opened_at < 0 || now - opened_at < 5000;
    });
    ASSERT_GE(opened_at, 0) << "nothing opened once the server answered";
    EXPECT_LE(opened_at - 5000, 1200);
    EXPECT_EQ(count(host.log->snapshot(), "start mic"), c.mic_present ? 1 : 0);
    // The first opening, then a try about once a second until it answered.
    EXPECT_GE(hosts_at_back - hosts_before, 4);
    EXPECT_LE(hosts_at_back - hosts_before, 7);
    EXPECT_EQ(host.mic_lookups, mic_lookups_at_open) << "the missing side was looked for";
    {
      std::lock_guard<std::mutex> l(server_mutex);
      EXPECT_EQ(hosts_with_stop - stop_hosts_before, hosts_made - hosts_before - 1);
    }
    std::string expected;
    for (const auto& line : c.lines) expected += line;
    EXPECT_EQ(testing::read_file(log_file_path()), expected);
    EXPECT_EQ(virtual_rx->try_recv().status, RecvStatus::Closed) << "a stream context still holds a sender";
  }
}

struct RefusalCase {
  std::string source;
  std::string side;  // the refusing side
  std::vector<std::string> first_lines_out;
  std::vector<std::string> first_lines_err;
  std::string minute_line;  // the first of the lines a minute
  std::string reopened_line;
};

// A device that is there but refuses to open (busy) is tried about once a
// second; after the opening's own lines it is told of in one line a minute
// with the count of tries, the tries share one device layer, and once it
// stops refusing it opens and says so.
TEST_F(CaptureTest, ADeviceThatRefusesIsTriedOnWithOneLineAMinute) {
  const std::vector<RefusalCase> cases = {
      {"mic", "mic", {"[audio] Initializing microphone input device: Fake Mic\n"},
       {"[audio] Native 16k mic unsupported (Too large), using resampler\n"},
       "[audio] Microphone device still refuses to open (61 tries so far): Too large\n",
       "[audio] Microphone stream reopened\n"},
      {"system", "loopback", {}, {}, "[audio] Loopback device still refuses to open (61 tries so far): Too large\n",
       "[audio] Loopback stream reopened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    const testing::OwnLogFolder log_folder;
    host = FakeHost();
    FakeDevice& refusing = c.side == "mic" ? host.mic : host.speakers;
    refusing.refuses = true;
    virtual_ms = 0;
    server_up = true;
    const int hosts_before = hosts();
    set_source(c.source);
    long long opened_at = -1;
    constexpr long long kAccepts = 200'000;  // three minutes and more
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_in_virtual_time([&](long long now) {
      if (now == kAccepts) refusing.refuses = false;
      if (opened_at < 0 && count(host.log->snapshot(), "start " + c.side) == 1) opened_at = now;
      return opened_at < 0 || now - opened_at < 2000;
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(opened_at, 0) << "the device was not tried again";
    EXPECT_LE(opened_at - kAccepts, 1200);
    for (const auto& line : c.first_lines_out) EXPECT_EQ(count_of(out, line), 1u) << out;
    for (const auto& line : c.first_lines_err) EXPECT_EQ(count_of(err, line), 1u) << err;
    EXPECT_EQ(count_of(err, c.minute_line), 1u) << err;
    EXPECT_EQ(count_of(err, "device still refuses to open"), 3u) << err;  // at 1, 2 and 3 minutes
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3 + static_cast<long>(c.first_lines_err.size())) << err;
    EXPECT_EQ(count_of(out, c.reopened_line), 1u) << out;
    EXPECT_EQ(hosts() - hosts_before, 2) << "the first opening's layer and one for the tries";
    EXPECT_EQ(virtual_rx->try_recv().status, RecvStatus::Closed) << "a stream context still holds a sender";
  }
}

}  // namespace
}  // namespace velmira
