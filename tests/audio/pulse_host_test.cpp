// The PulseAudio device layer against a daemon of the test's own: default
// devices, names and formats, streams with their own callback thread and
// about 20 ms blocks, release, and a server that goes away.
#include "audio/pulse_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/pulse_connection.hpp"
#include "audio/pulse_stream.hpp"
#include "tests/support/pulse_daemon.hpp"
#include "tests/support/silent_socket_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

// The first data can take a couple of seconds; only a hung test waits this long.
constexpr auto kLiveness = 20s;

// Blocks seen by one stream's callback.
struct BlockLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<size_t> sizes;
  std::vector<std::thread::id> threads;
  std::vector<std::string> errors;

  void add_block(size_t n) {
    {
      std::lock_guard<std::mutex> l(mutex);
      sizes.push_back(n);
      threads.push_back(std::this_thread::get_id());
    }
    changed.notify_all();
  }
  void add_error(const std::string& e) {
    {
      std::lock_guard<std::mutex> l(mutex);
      errors.push_back(e);
    }
    changed.notify_all();
  }
  template <typename P>
  bool wait_until(P&& pred) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, kLiveness, pred);
  }
  size_t blocks() {
    std::lock_guard<std::mutex> l(mutex);
    return sizes.size();
  }
};

class PulseHostTest : public ::testing::Test {
 protected:
  void start_daemon(testing::PulseDaemonOptions options = {}) {
    auto started = PulseDaemon::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    daemon = std::move(started).value();
    host = make_pulse_audio_host();
  }

  // Opens a float stream whose callback records into `log`; `alive` expires
  // when the stream has dropped its callbacks.
  AudioStreamPtr open_f32(const AudioDevice& device, StreamConfig config, BlockLog& log,
                          std::weak_ptr<int>* alive = nullptr) {
    auto token = std::make_shared<int>(0);
    if (alive) *alive = token;
    Result<AudioStreamPtr> s = host->open_input_stream(
        device, config, F32BlockCallback([&log, token](std::span<const float> b) { log.add_block(b.size()); }),
        [&log, token](const std::string& e) { log.add_error(e); });
    EXPECT_TRUE(s.ok()) << s.error();
    return s ? std::move(s).value() : nullptr;
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<AudioHost> host;
};

TEST_F(PulseHostTest, DefaultDevicesAreTheDefaultSourceAndSink) {
  start_daemon();
  std::optional<AudioDevice> mic = host->default_audio_device(DeviceDirection::Capture);
  std::optional<AudioDevice> speakers = host->default_audio_device(DeviceDirection::Render);
  ASSERT_TRUE(mic && speakers);
  EXPECT_EQ(mic->id, PulseDaemon::kMicrophone);
  EXPECT_EQ(speakers->id, PulseDaemon::kSpeakers);
  EXPECT_EQ(host->audio_device_name(*mic).value(), PulseDaemon::kMicrophoneName);
  EXPECT_EQ(host->audio_device_name(*speakers).value(), PulseDaemon::kSpeakersName);
  // A null sink's own format (and so its monitor's): 16-bit stereo at 44.1 kHz.
  EXPECT_EQ(host->audio_device_default_config(*speakers).value(), (StreamConfig{2, 44100, SampleFormat::I16}));
  EXPECT_EQ(host->audio_device_default_config(*mic).value(), (StreamConfig{2, 44100, SampleFormat::I16}));
}

TEST_F(PulseHostTest, AMonitorAloneIsNoMicrophone) {
  start_daemon({.microphone = false});
  EXPECT_FALSE(host->default_audio_device(DeviceDirection::Capture));
  EXPECT_TRUE(host->default_audio_device(DeviceDirection::Render));
}

TEST_F(PulseHostTest, WithoutAServerThereAreNoDevices) {
  const auto missing = std::filesystem::temp_directory_path() / "velmira-no-such-server";
  setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1);
  host = make_pulse_audio_host();
  EXPECT_FALSE(host->default_audio_device(DeviceDirection::Capture));
  EXPECT_FALSE(host->default_audio_device(DeviceDirection::Render));
  Result<std::string> name = host->audio_device_name(AudioDevice{DeviceDirection::Render, "any"});
  ASSERT_FALSE(name.ok());
  EXPECT_FALSE(name.error().empty());
  BlockLog log;
  Result<AudioStreamPtr> s = host->open_input_stream(AudioDevice{DeviceDirection::Capture, "any"}, {},
                                                     F32BlockCallback([](std::span<const float>) {}), {});
  ASSERT_FALSE(s.ok());
}

TEST_F(PulseHostTest, OpeningAnUnknownSourceFailsWithTheLibraryText) {
  start_daemon();
  Result<AudioStreamPtr> s = host->open_input_stream(AudioDevice{DeviceDirection::Capture, "no_such_source"}, {},
                                                     F32BlockCallback([](std::span<const float>) {}), {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such entity");
}

TEST_F(PulseHostTest, AStreamDeliversSmallBlocksOnItsOwnThreadUntilReleased) {
  start_daemon();
  std::optional<AudioDevice> speakers = host->default_audio_device(DeviceDirection::Render);
  ASSERT_TRUE(speakers);
  BlockLog log;
  std::weak_ptr<int> alive;
  AudioStreamPtr stream = open_f32(*speakers, StreamConfig{1, 16000, SampleFormat::F32}, log, &alive);
  ASSERT_TRUE(stream);
  // Opened corked: nothing flows before the start.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.blocks(), 0u);
  ASSERT_TRUE(stream->start_stream().ok());
  // A null sink's monitor delivers silence all the time.
  ASSERT_TRUE(log.wait_until([&] { return log.sizes.size() >= 10; }));
  {
    std::lock_guard<std::mutex> l(log.mutex);
    for (size_t i = 0; i < log.sizes.size(); ++i) {
      EXPECT_NE(log.threads[i], std::this_thread::get_id());
      EXPECT_EQ(log.threads[i], log.threads[0]) << "one callback thread per stream";
      // Left to the server, blocks would be about two seconds long.
      EXPECT_LE(log.sizes[i], 16000u / 10) << "block " << i;
    }
  }
  stream.reset();
  EXPECT_TRUE(alive.expired()) << "the callbacks went with the stream";
  const size_t after_release = log.blocks();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.blocks(), after_release);
}

TEST_F(PulseHostTest, SixteenBitStreamsInTheDeviceFormat) {
  start_daemon();
  std::optional<AudioDevice> mic = host->default_audio_device(DeviceDirection::Capture);
  ASSERT_TRUE(mic);
  StreamConfig own = host->audio_device_default_config(*mic).value();
  BlockLog log;
  Result<AudioStreamPtr> s = host->open_input_stream(
      *mic, own, I16BlockCallback([&](std::span<const std::int16_t> b) { log.add_block(b.size()); }), {});
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE((*s)->start_stream().ok());
  ASSERT_TRUE(log.wait_until([&] { return !log.sizes.empty(); }));
  std::lock_guard<std::mutex> l(log.mutex);
  EXPECT_EQ(log.sizes[0] % own.channels, 0u) << "whole frames";
}

TEST_F(PulseHostTest, AServerThatGoesAwayEndsTheStreamWithOneError) {
  start_daemon();
  std::optional<AudioDevice> speakers = host->default_audio_device(DeviceDirection::Render);
  ASSERT_TRUE(speakers);
  BlockLog log;
  AudioStreamPtr stream = open_f32(*speakers, StreamConfig{1, 16000, SampleFormat::F32}, log);
  ASSERT_TRUE(stream && stream->start_stream().ok());
  ASSERT_TRUE(log.wait_until([&] { return !log.sizes.empty(); }));
  daemon->kill_now();
  ASSERT_TRUE(log.wait_until([&] { return !log.errors.empty(); }));
  const size_t after_error = log.blocks();
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> l(log.mutex);
    EXPECT_EQ(log.errors, std::vector<std::string>{"Connection terminated"});
    EXPECT_EQ(log.sizes.size(), after_error) << "no block after the error";
  }
  stream.reset();  // releasing a dead stream is fine
}

// A server that hangs (frozen with its socket open) fails the connection or
// the query after a short deadline, and that host does not ask it again, not
// even once it answers: every later query and stream fails at once.
TEST_F(PulseHostTest, AServerThatDoesNotAnswerFailsTheHostForGood) {
  for (bool connected_first : {false, true}) {
    SCOPED_TRACE(connected_first ? "frozen after a first query" : "frozen before connecting");
    start_daemon();
    if (connected_first) ASSERT_TRUE(host->default_audio_device(DeviceDirection::Render));
    daemon->freeze();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(host->default_audio_device(DeviceDirection::Capture));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "a deadline, not libpulse's 30 s";
    daemon->thaw();
    EXPECT_FALSE(host->default_audio_device(DeviceDirection::Render));
    Result<StreamConfig> config = host->audio_device_default_config({DeviceDirection::Capture, PulseDaemon::kMicrophone});
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "Timeout");
    BlockLog log;
    Result<AudioStreamPtr> stream = host->open_input_stream(
        {DeviceDirection::Capture, PulseDaemon::kMicrophone}, {1, 16000, SampleFormat::F32},
        F32BlockCallback([&log](std::span<const float> b) { log.add_block(b.size()); }), [](const std::string&) {});
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), "Timeout");
    host.reset();
    daemon.reset();
  }
}

// A server that hangs once the connection is made (stopped, its socket still
// open) fails the opening of a stream after the short deadline, not after
// libpulse's own 30 s; releasing the connection afterwards does not wait for
// the server either. The bound guards that deadline.
TEST_F(PulseHostTest, OpeningAStreamOnAServerThatHangsEndsAtTheDeadline) {
  start_daemon();
  Result<std::unique_ptr<PulseConnection>> c = PulseConnection::connect("Velmira test");
  ASSERT_TRUE(c.ok()) << c.error();
  daemon->freeze();
  const auto t0 = std::chrono::steady_clock::now();
  Result<AudioStreamPtr> stream = PulseStream::open(
      std::move(c).value(), PulseDaemon::kMicrophone, StreamConfig{1, 16000, SampleFormat::F32},
      F32BlockCallback([](std::span<const float>) {}), [](const std::string&) {});
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  daemon->thaw();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "Timeout");
  std::printf("[measure] stream opening on a hung server failed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  EXPECT_LT(elapsed, 10s) << "a deadline, not libpulse's 30 s";
}

// The stream tells a server that went away from a stream that failed alone.
TEST_F(PulseHostTest, AStreamKnowsWhenTheServerHasGone) {
  start_daemon();
  std::optional<AudioDevice> mic = host->default_audio_device(DeviceDirection::Capture);
  std::optional<AudioDevice> speakers = host->default_audio_device(DeviceDirection::Render);
  ASSERT_TRUE(mic && speakers);
  BlockLog mic_log, speakers_log;
  AudioStreamPtr from_mic = open_f32(*mic, StreamConfig{1, 16000, SampleFormat::F32}, mic_log);
  AudioStreamPtr from_speakers = open_f32(*speakers, StreamConfig{1, 16000, SampleFormat::F32}, speakers_log);
  ASSERT_TRUE(from_mic && from_mic->start_stream().ok());
  ASSERT_TRUE(from_speakers && from_speakers->start_stream().ok());
  EXPECT_FALSE(from_mic->server_gone());

  ASSERT_TRUE(daemon->unload_microphone().ok());
  ASSERT_TRUE(mic_log.wait_until([&] { return !mic_log.errors.empty(); }));
  EXPECT_FALSE(from_mic->server_gone()) << "only the stream failed";
  EXPECT_FALSE(from_speakers->server_gone());

  daemon->kill_now();
  // Each stream's connection learns it on its own thread.
  for (AudioStream* s : {from_speakers.get(), from_mic.get()}) {
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness;
         !(gone = s->server_gone()) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone);
  }
}

// With a stop signal, a host whose server accepted the connection and never
// answers ends its wait as soon as the signal is raised, not at the
// deadline; everything it is asked afterwards fails at once with the same
// text. The bound is generous; the figure is printed.
TEST_F(PulseHostTest, ARaisedStopEndsTheWaitForAServerThatDoesNotAnswer) {
  testing::TempFolder folder;
  auto silent = testing::SilentSocketServer::listen(folder.path() / "native");
  ASSERT_TRUE(silent.ok()) << silent.error();
  setenv("PULSE_SERVER", ("unix:" + (folder.path() / "native").string()).c_str(), 1);
  WakeSignal stop;
  host = make_pulse_audio_host(&stop);
  std::chrono::steady_clock::time_point raised_at;
  std::thread raiser([&] {
    // Raised once the host is connected and waits for the answer.
    EXPECT_TRUE((*silent)->wait_for_connections(1, kLiveness));
    raised_at = std::chrono::steady_clock::now();
    stop.raise();
  });
  EXPECT_FALSE(host->default_audio_device(DeviceDirection::Render));
  const auto returned = std::chrono::steady_clock::now();
  raiser.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(returned - raised_at).count();
  std::printf("[measure] a raised stop ended the wait for a silent server after %lld ms\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 2000) << "the wait ran to its deadline";

  Result<AudioStreamPtr> s = host->open_input_stream(AudioDevice{DeviceDirection::Capture, "any"}, {},
                                                     F32BlockCallback([](std::span<const float>) {}), {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Stopped");
}

}  // namespace
}  // namespace velmira
