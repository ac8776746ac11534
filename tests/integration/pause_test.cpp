// The pause command with the real pipeline: sound played into the virtual
// microphone of a PulseAudio daemon of the test's own, recognised by a small
// energy-gated model (loud noise reads "Hello world"). While paused the
// capture hands on silence, so nothing is recognised, translated or written,
// and the level events go on; after the resume sound is recognised
// again, and an utterance that the pause cut in two stays two.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "audio/recogniser.hpp"
#include "audio/speech_backend.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "translate/background_downloads.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/offline_pipeline.hpp"
#include "tests/support/own_log_folder.hpp"
#include "tests/support/pulse_daemon.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PulseDaemon;
using testing::PulsePlayer;

// Only a hung test waits this long.
constexpr auto kLiveness = 90s;
// A level event of loud noise; the idle virtual microphone reads 0.
constexpr double kLoudLevel = 0.05;
// Utterances of the long sound are longer than this many samples (its
// 1.2 s and the closing silence), those of the short one shorter.
constexpr std::size_t kLongUtterance = 25000;
// The cut sound (1.6 s) with the 2,400 samples of lead-in and the closing
// 6,400 of silence: what one utterance of it, glued across a pause, holds.
constexpr std::size_t kGluedUtterance = 2400 + 25600 + 6400;

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sizes of the utterances the recogniser took up, in the order of the
// log's "[asr] final chunk N samples" lines, from the `skip`-th on.
std::vector<std::size_t> final_chunks(std::size_t skip = 0) {
  std::vector<std::size_t> sizes;
  std::istringstream lines(text_of(log_file_path()));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("[asr] final chunk ");
    if (at == std::string::npos) continue;
    sizes.push_back(std::stoul(line.substr(at + std::strlen("[asr] final chunk "))));
  }
  sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(std::min(skip, sizes.size())));
  return sizes;
}

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any thread of the test or of the code under test runs.
    testing::isolate_pipeline(tmp_.path());
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    // One recognition thread, as the tests run side by side.
    ::setenv("VAEL_WHISPER_THREADS", "1", 1);
    prepare_speech_backend();
    const fs::path models = *roaming_app_data_dir() / "models";
    fs::create_directories(models);
    fs::copy_file(testing::whisper_fixture("en-gated"), models / "ggml-base.bin");
    TRANSCRIPT_DIR.set(transcripts_.path());
    *AUDIO_SOURCE.lock() = "mic";
    for (const auto& [name, seconds] : {std::pair{"long", "1.2"}, std::pair{"short", "0.5"}, std::pair{"cut", "1.6"}})
      ASSERT_TRUE(testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                        (tmp_.path() / (std::string(name) + ".wav")).string(), "synth", seconds,
                                        "whitenoise", "vol", "0.5"})
                      .ok());
    auto daemon = PulseDaemon::start();
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    daemon_ = std::move(daemon).value();
    const auto started = testing::call_command("start_audio_capture", Json::object(), handle_);
    ASSERT_TRUE(started.answer && started.answer->ok());
  }
  void TearDown() override {
    EXPECT_TRUE(testing::stop_pipeline_and_wait());
    EXPECT_TRUE(wait_for_background_downloads(kLiveness));
    player_.reset();
    daemon_.reset();
    if (*PAUSED.lock()) toggle(false);
  }

  void toggle(bool wanted) {
    const auto r = testing::call_command("toggle_pause", Json::object(), handle_);
    ASSERT_TRUE(r.answer && r.answer->ok());
    ASSERT_EQ(r.answer->value(), Json(wanted));
  }

  void play(const std::string& name) {
    auto player = PulsePlayer::start(PulseDaemon::kMicFeed, tmp_.path() / (name + ".wav"));
    ASSERT_TRUE(player.ok()) << player.error();
    player_ = std::move(player).value();
  }

  std::size_t finals_with_text() {
    std::size_t n = 0;
    for (const auto& e : handle_->events_named("transcription"))
      if (e.payload["is_final"] == true && e.payload["text"] != "") ++n;
    return n;
  }
  bool wait_for_finals_with_text(std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (finals_with_text() >= n) return true;
    return false;
  }
  // Waits until `n` level events at least as loud as loud noise have come
  // since the `from`-th level event.
  bool wait_for_loud_levels(std::size_t from, std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      const auto levels = handle_->events_named("mic-volume");
      std::size_t loud = 0;
      for (std::size_t i = from; i < levels.size(); ++i)
        if (levels[i].payload.is_number() && levels[i].payload.get<double>() >= kLoudLevel) ++loud;
      if (loud >= n) return true;
    }
    return false;
  }
  // Waits until the recogniser has taken `samples` more than `since` (while
  // paused, the silence the capture hands on in place of what it heard).
  static bool wait_for_samples_taken(std::uint64_t since, std::uint64_t samples) {
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms))
      if (SAMPLES_TOTAL.load() >= since + samples) return true;
    return false;
  }
  // The transcript lines of today's file (all the test wrote).
  std::size_t transcript_lines() {
    std::size_t n = 0;
    if (!fs::is_directory(transcripts_.path())) return 0;
    for (const auto& f : fs::directory_iterator(transcripts_.path())) {
      std::istringstream lines(text_of(f.path()));
      for (std::string line; std::getline(lines, line);) n += !line.empty();
    }
    return n;
  }

  // Plays the short sound once the model has loaded (sound that comes
  // before is dropped) and waits for its final.
  bool recognise_once() {
    bool loaded = false;
    for (auto deadline = std::chrono::steady_clock::now() + kLiveness;
         !loaded && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
      loaded = text_of(log_file_path()).find("[asr] Whisper model loaded successfully") != std::string::npos;
    if (!loaded) return false;
    play("short");
    if (!player_->wait()) return false;
    return wait_for_finals_with_text(1) && finals_with_text() == 1;
  }

  // Set once a process, so one folder for all the tests.
  static inline testing::TempFolder transcripts_;
  testing::OwnLogFolder log_folder_;
  testing::TempFolder tmp_;
  std::shared_ptr<testing::RecordingAppHandle> handle_ = std::make_shared<testing::RecordingAppHandle>();
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<PulsePlayer> player_;
};

TEST_F(PauseTest, NothingIsRecognisedWhilePausedAndTheLevelsGoOn) {
  ASSERT_TRUE(recognise_once());
  ASSERT_TRUE(wait_for_samples_taken(SAMPLES_TOTAL.load(), 8000));
  const std::size_t chunks_before = final_chunks().size();
  const std::size_t transcript_before = transcript_lines();

  toggle(true);
  const std::size_t levels_at_pause = handle_->events_named("mic-volume").size();
  play("long");
  EXPECT_TRUE(wait_for_loud_levels(levels_at_pause, 5)) << "no level events while paused";
  player_->wait();
  // More than the closing silence after the sound has gone past: a segmenter
  // that was fed would have ended the utterance by now.
  ASSERT_TRUE(wait_for_samples_taken(SAMPLES_TOTAL.load(), 16000));
  toggle(false);

  play("short");
  player_->wait();
  ASSERT_TRUE(wait_for_finals_with_text(2)) << "nothing recognised after the resume";
  // The recogniser takes utterances in order: one played while paused would
  // have come before the short one after the resume.
  const auto taken = final_chunks(chunks_before);
  ASSERT_FALSE(taken.empty());
  for (std::size_t size : taken) EXPECT_LT(size, kLongUtterance) << "the paused sound was recognised";
  EXPECT_EQ(finals_with_text(), 2u);
  EXPECT_EQ(transcript_lines(), transcript_before + 1);
}

TEST_F(PauseTest, AnUtteranceCutByThePauseIsNotGluedToWhatFollowsTheResume) {
  ASSERT_TRUE(recognise_once());
  ASSERT_TRUE(wait_for_samples_taken(SAMPLES_TOTAL.load(), 8000));
  const std::size_t chunks_before = final_chunks().size();

  // A pause and its resume in the middle of one sound: more than the least
  // speech of an utterance on each side, and the whole of it shorter than a
  // forced cut, so that glued it would make one utterance. The pause comes
  // after about 0.6 s of the sound has been heard; the capture silences the
  // 0.4 s after it (the silence that ends an utterance), and the rest of the
  // sound stands on the other side.
  const std::size_t levels_before = handle_->events_named("mic-volume").size();
  play("cut");
  ASSERT_TRUE(wait_for_loud_levels(levels_before, 8));
  toggle(true);
  toggle(false);
  player_->wait();
  ASSERT_TRUE(wait_for_samples_taken(SAMPLES_TOTAL.load(), 16000));
  // Each side ends as the segmenter ends an utterance at silence (a first
  // side too short to keep is dropped), so the second is recognised.
  EXPECT_TRUE(wait_for_finals_with_text(2));
  const auto taken = final_chunks(chunks_before);
  ASSERT_FALSE(taken.empty()) << text_of(log_file_path());
  EXPECT_LE(taken.size(), 2u) << text_of(log_file_path());
  // Glued, the sound with its lead-in and closing silence would be one
  // utterance of kGluedUtterance samples; every part is a tenth of a second
  // or more shorter.
  for (std::size_t size : taken) EXPECT_LT(size, kGluedUtterance - 1600) << text_of(log_file_path());
}

}  // namespace
}  // namespace velmira
