// Switching and downloading speech models with the real pipeline and the real
// whisper.cpp load: a model becomes current only once it has loaded, and a
// file that is missing or cannot load leaves the previous model current and
// in use, with the failure told to the page.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio/speech_backend.hpp"
#include "audio/speech_model_report.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/models/download_test_env.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/offline_pipeline.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLiveness = std::chrono::seconds(180);

class ModelSwitchTest : public testing::DownloadTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    ::setenv("VAEL_WHISPER_THREADS", "1", 1);
    ::setenv("VAEL_PREVIEW", "0", 1);
    // No sound server: capture fails, the recogniser still loads its model.
    ::setenv("PULSE_SERVER", ("unix:" + (tmp_.path() / "no-server").string()).c_str(), 1);
    prepare_speech_backend();
    DownloadTest::SetUp();
    if (IsSkipped()) return;
    // The shell's handle resolves the folders the recogniser searches.
    handle_->data_dir = roaming_app_data_dir();
    handle_->local_data_dir = local_app_data_dir();
    fs::create_directories(models());
    *CURRENT_ASR_MODEL.lock() = "";
  }
  void TearDown() override {
    EXPECT_TRUE(testing::stop_pipeline_and_wait());
    *CURRENT_ASR_MODEL.lock() = "";
    DownloadTest::TearDown();
  }

  fs::path models() const { return *roaming_app_data_dir() / "models"; }
  void place(const std::string& file, const std::string& bytes) {
    testing::write_file(models() / (file + ".part"), bytes);
    fs::rename(models() / (file + ".part"), models() / file);
  }
  static std::string good() { return testing::read_file(testing::whisper_fixture("en-gated")); }
  // Passes the file checks, but one tensor's name is unknown to whisper.cpp.
  static std::string unloadable() {
    std::string bytes = good();
    bytes[bytes.find("decoder.ln.weight")] = 'x';
    return bytes;
  }

  // Starts the pipeline with base and waits until its recogniser loaded it.
  void run_base() {
    place("ggml-base.bin", good());
    const std::uint64_t before = latest_speech_model_report().count;
    auto r = testing::call_command("start_audio_capture", Json::object(), handle_);
    ASSERT_TRUE(r.answer && r.answer->ok());
    const SpeechModelReport report = wait_for_speech_model_report(before, kLiveness);
    ASSERT_EQ(report.outcome, SpeechLoadOutcome::Loaded) << report.error;
    ASSERT_EQ(report.file, models() / "ggml-base.bin");
  }
  // The latest model-switched payload, if any.
  std::optional<Json> last_switch() {
    const auto events = handle_->events_named("model-switched");
    if (events.empty()) return std::nullopt;
    return Json(events.back().payload);
  }
  testing::CallResult switch_to(const std::string& id) {
    return testing::call_command("set_asr_model", Json{{"modelName", id}}, handle_, nullptr, kLiveness);
  }
  // A switch to a "small" that whisper.cpp cannot load answers why and
  // leaves the current model as it was (the default).
  void expect_unloadable_small_refused() {
    place("ggml-small.bin", unloadable());
    auto r = switch_to("small");
    ASSERT_TRUE(r.answer);
    ASSERT_FALSE(r.answer->ok());
    EXPECT_NE(r.answer->error().find("模型 small 无法加载"), std::string::npos) << r.answer->error();
    EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "");
  }
};

TEST_F(ModelSwitchTest, SwitchingToAGoodFileMakesItCurrentOnceLoaded) {
  run_base();
  place("ggml-tiny.bin", good());
  const std::uint64_t before = latest_speech_model_report().count;
  auto r = switch_to("tiny");
  ASSERT_TRUE(r.answer && r.answer->ok()) << (r.answer ? r.answer->error() : "no answer");
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "tiny");
  // The answer came after the load: its report is already there.
  const SpeechModelReport report = latest_speech_model_report();
  EXPECT_GT(report.count, before);
  EXPECT_EQ(report.outcome, SpeechLoadOutcome::Loaded);
  EXPECT_EQ(report.file, models() / "ggml-tiny.bin");
}

TEST_F(ModelSwitchTest, SwitchingToAMissingOrDamagedFileFailsAndKeepsTheModel) {
  run_base();
  const std::string cut = good().substr(0, good().size() - 1);
  struct Case {
    const char* id;
    std::function<void()> prepare;
    const char* says;
  };
  const Case cases[] = {
      {"tiny", [] {}, "未找到模型 tiny 的文件"},
      // A damaged file does not count as present, so it is not found.
      {"small", [&] { place("ggml-small.bin", cut); }, "未找到模型 small 的文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.prepare();
    const std::uint64_t before = latest_speech_model_report().count;
    const std::size_t switched = handle_->events_named("model-switched").size();
    auto r = switch_to(c.id);
    ASSERT_TRUE(r.answer);
    ASSERT_FALSE(r.answer->ok());
    EXPECT_NE(r.answer->error().find(c.says), std::string::npos) << r.answer->error();
    EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "");  // still reads as base
    // Refused before any restart: the loaded base stays in use.
    EXPECT_EQ(latest_speech_model_report().count, before);
    ASSERT_EQ(handle_->events_named("model-switched").size(), switched + 1);
    EXPECT_EQ(*last_switch(), (Json{{"model_id", c.id}, {"success", false}}));
  }
  // The deleted file of a model that was current is refused too.
  place("ggml-tiny.bin", good());
  auto ok = switch_to("tiny");
  ASSERT_TRUE(ok.answer && ok.answer->ok()) << (ok.answer ? ok.answer->error() : "no answer");
  fs::remove(models() / "ggml-tiny.bin");
  auto gone = switch_to("tiny");
  ASSERT_TRUE(gone.answer);
  EXPECT_FALSE(gone.answer->ok());
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "tiny");
}

TEST_F(ModelSwitchTest, AFileThatFailsToLoadLeavesThePreviousModelRunning) {
  run_base();
  ASSERT_NO_FATAL_FAILURE(expect_unloadable_small_refused());
  EXPECT_EQ(*last_switch(), (Json{{"model_id", "small"}, {"success", false}}));
  // The pipeline was restarted with the previous model, which loads again.
  const auto deadline = std::chrono::steady_clock::now() + kLiveness;
  SpeechModelReport now = latest_speech_model_report();
  while (now.outcome != SpeechLoadOutcome::Loaded && std::chrono::steady_clock::now() < deadline)
    now = wait_for_speech_model_report(now.count, deadline - std::chrono::steady_clock::now());
  EXPECT_EQ(now.outcome, SpeechLoadOutcome::Loaded);
  EXPECT_EQ(now.file, models() / "ggml-base.bin");
}

TEST_F(ModelSwitchTest, TheEndOfARecogniserStillWaitingForAModelIsNotTakenForTheLoad) {
  // No model yet: the recogniser waits, and ends without loading when the
  // switch restarts the pipeline; the answer is the new recogniser's load.
  auto started = testing::call_command("start_audio_capture", Json::object(), handle_);
  ASSERT_TRUE(started.answer && started.answer->ok());
  ASSERT_NO_FATAL_FAILURE(expect_unloadable_small_refused());
  place("ggml-tiny.bin", good());
  auto ok = switch_to("tiny");
  ASSERT_TRUE(ok.answer && ok.answer->ok()) << (ok.answer ? ok.answer->error() : "no answer");
  EXPECT_EQ(latest_speech_model_report().outcome, SpeechLoadOutcome::Loaded);
  EXPECT_EQ(latest_speech_model_report().file, models() / "ggml-tiny.bin");
}

TEST_F(ModelSwitchTest, ADownloadThatCannotLoadDoesNotBecomeCurrent) {
  run_base();
  const std::string bodies[] = {unloadable(), good().substr(0, good().size() - 1)};
  for (const std::string& body : bodies) {
    mirror_->serve("/speech-owner/whisper.cpp/resolve/main/ggml-small.bin", testing::Reply::with(200, body));
    auto r = testing::call_command("download_model", Json{{"modelId", "small"}}, handle_, nullptr, kLiveness);
    ASSERT_TRUE(r.answer);
    EXPECT_FALSE(r.answer->ok());
    EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "");
    for (const auto& e : handle_->events_named("model-switched")) EXPECT_EQ(e.payload["success"], false);
    for (const auto& e : handle_->events_named("model-download-progress"))
      EXPECT_NE(e.payload["status"], "completed");  // the page would say it is listening
    // Nothing unusable is left to be taken for a present model next time.
    EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  }
  // The first one reached the load: its failure was told to the page.
  ASSERT_TRUE(last_switch());
  EXPECT_EQ(*last_switch(), (Json{{"model_id", "small"}, {"success", false}}));
  // And the list does not offer it as ready.
  place("ggml-small.bin", good().substr(0, 5'000'000));
  auto list = testing::call_command("get_available_models", Json::object(), handle_);
  ASSERT_TRUE(list.answer && list.answer->ok());
  for (const auto& m : list.answer->value()) {
    if (m["id"] == "small") EXPECT_EQ(m["exists"], false);
    if (m["id"] == "base") EXPECT_EQ(m["exists"], true);
  }
}

}  // namespace
}  // namespace velmira
