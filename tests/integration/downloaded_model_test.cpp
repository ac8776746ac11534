// The main road after a first download, as on a user's machine (no APPDATA,
// XDG folders): download_model fetches the speech model from the local hub
// into the application-data folder and restarts the pipeline; the recogniser,
// which searches without a handle, finds the file there, and spoken words
// played into the virtual microphone come back as a "transcription".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/speech_backend.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "translate/background_downloads.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/models/download_test_env.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/offline_pipeline.hpp"
#include "tests/support/pulse_daemon.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PulseDaemon;
using testing::PulsePlayer;

// Only a hung test waits this long.
constexpr auto kLiveness = 90s;

class DownloadedModelTest : public testing::DownloadTest {
 protected:
  void SetUp() override {
    // Set before any thread of the test or of the code under test runs.
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    // One recognition thread, as the tests run side by side: several runs of
    // the default four spinning threads per core take minutes per sentence.
    ::setenv("VAEL_WHISPER_THREADS", "1", 1);
    // As the application's start-up does: the recogniser's first load would
    // write the environment while the player is being spawned.
    prepare_speech_backend();
    DownloadTest::SetUp();  // no APPDATA or LOCALAPPDATA from here on
    if (IsSkipped()) return;
    // The shell's handle resolves the desktop's folders.
    handle_->data_dir = roaming_app_data_dir();
    handle_->local_data_dir = local_app_data_dir();
    auto daemon = PulseDaemon::start();
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    daemon_ = std::move(daemon).value();
    ASSERT_TRUE(testing::speak_to_wav("Hello, this is a short test of the recogniser.", tmp_.path() / "speech.wav").ok());
  }
  void TearDown() override {
    EXPECT_TRUE(testing::stop_pipeline_and_wait());
    // The translation of a final starts a download of its model, which must
    // outlive neither the hub it asks nor the process: once every job has
    // answered, no further download starts.
    EXPECT_TRUE(translations_answered());
    EXPECT_TRUE(wait_for_background_downloads(kLiveness));
    player_.reset();
    daemon_.reset();
    DownloadTest::TearDown();
  }

  // A final "transcription" with text has arrived.
  bool final_with_text(const std::string& text) {
    for (const auto& e : handle_->events_named("transcription"))
      if (e.payload["is_final"] == true && e.payload["text"] == text) return true;
    return false;
  }

  // Each final with text, sent to translation, has had its result or error.
  bool translations_answered() {
    std::size_t finals = 0;
    for (const auto& e : handle_->events_named("transcription"))
      if (e.payload["is_final"] == true && e.payload["text"] != "") ++finals;
    for (const auto deadline = std::chrono::steady_clock::now() + kLiveness;;) {
      if (handle_->events_named("translation-result").size() + handle_->events_named("translation-error").size() >=
          finals)
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<PulsePlayer> player_;
};

TEST_F(DownloadedModelTest, SpeechIsRecognisedWithTheModelTheCommandDownloaded) {
  mirror_->serve("/speech-owner/whisper.cpp/resolve/main/ggml-base.bin",
                 testing::Reply::with(200, testing::read_file(testing::whisper_fixture("en-gated"))));
  const auto r = testing::call_command("download_model", Json{{"modelId", "base"}}, handle_, nullptr, kLiveness);
  ASSERT_TRUE(r.answer && r.answer->ok()) << (r.answer ? r.answer->error() : "no answer");
  ASSERT_FALSE(handle_->events_named("model-switched").empty());
  EXPECT_TRUE(fs::is_regular_file(*roaming_app_data_dir() / "models" / "ggml-base.bin"));

  // Spoken until recognised: the first words may reach the pipeline before
  // the recogniser has loaded its model.
  bool recognised = false;
  for (auto deadline = std::chrono::steady_clock::now() + kLiveness;
       !recognised && std::chrono::steady_clock::now() < deadline;) {
    auto player = PulsePlayer::start(PulseDaemon::kMicFeed, tmp_.path() / "speech.wav");
    ASSERT_TRUE(player.ok()) << player.error();
    player_ = std::move(player).value();
    player_->wait();
    for (int i = 0; i < 40 && !(recognised = final_with_text("Hello world")); ++i) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(recognised) << handle_->events_named("transcription").size() << " transcription events";
}

}  // namespace
}  // namespace velmira
