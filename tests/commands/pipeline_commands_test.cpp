// The commands that start and restart the pipeline, run with the real
// pipeline. No sound server is reachable, and no model unless a test places
// one, so the workers idle until they are stopped.
#include "commands/pipeline_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "audio/pipeline.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/offline_pipeline.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

using namespace velmira;
using namespace velmira::testing;
using namespace std::chrono_literals;

namespace {

class PipelineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_pipeline(tmp.path());
    ::setenv("VAEL_WHISPER_THREADS", "1", 1);
    // The shell's handle resolves the folders the recogniser searches.
    handle->data_dir = roaming_app_data_dir();
  }
  // A speech model the recogniser loads (a model switch waits for that).
  void place_model(const std::string& file) {
    const auto dir = *roaming_app_data_dir() / "models";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(whisper_fixture("en-gated"), dir / file);
  }
  void TearDown() override { EXPECT_TRUE(stop_pipeline_and_wait()); }

  // Runs a command while watching CAPTURE_RUNNING: a restart clears it for
  // its 200 ms pause, which a 1 ms poll cannot miss.
  struct Watched {
    CallResult result;
    bool flag_dropped;
  };
  Watched watch(const std::string& name, Json args) {
    std::atomic<bool> stop{false}, dropped{false};
    std::thread watcher([&] {
      while (!stop) {
        if (!CAPTURE_RUNNING) dropped = true;
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(5ms);
    Watched w{call_command(name, std::move(args), handle), false};
    stop = true;
    watcher.join();
    w.flag_dropped = dropped;
    return w;
  }
  // The command does not wait for the old workers; the new pipeline's
  // threads do, so it runs once they have ended (a generous bound guards a
  // hang).
  void expect_exactly_one_pipeline() {
    for (int i = 0; i < 1000 && !(CAPTURE_RUNNING && live_pipeline_threads() == 2); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(CAPTURE_RUNNING);
    EXPECT_EQ(live_pipeline_threads(), 2);
  }

  TempFolder tmp;
  std::shared_ptr<RecordingAppHandle> handle = std::make_shared<RecordingAppHandle>();
};

}  // namespace

TEST_F(PipelineCommands, StartIsIdempotent) {
  auto first = call_command("start_audio_capture", Json::object(), handle);
  ASSERT_TRUE(first.answer && first.answer->ok());
  EXPECT_TRUE(first.answer->value().is_null());
  expect_exactly_one_pipeline();
  auto again = watch("start_audio_capture", Json::object());
  EXPECT_TRUE(again.result.answer->ok());
  EXPECT_FALSE(again.flag_dropped);
  expect_exactly_one_pipeline();
}

TEST_F(PipelineCommands, StartAfterStopWaitsForTheOldWorkers) {
  call_command("start_audio_capture", Json::object(), handle);
  call_command("stop_audio_capture", Json::object(), handle);
  EXPECT_FALSE(CAPTURE_RUNNING);
  auto r = call_command("start_audio_capture", Json::object(), handle);
  EXPECT_TRUE(r.answer->ok());
  expect_exactly_one_pipeline();
}

TEST_F(PipelineCommands, FirstAutoCountsAsUnchangedMicRestarts) {
  call_command("start_audio_capture", Json::object(), handle);
  auto same = watch("set_audio_source_cmd", {{"source", "auto"}});
  EXPECT_TRUE(same.result.answer->ok());
  EXPECT_FALSE(same.flag_dropped);
  EXPECT_EQ(*AUDIO_SOURCE.lock(), "auto");

  auto mic = watch("set_audio_source_cmd", {{"source", "mic"}});
  EXPECT_TRUE(mic.result.answer->ok());
  EXPECT_TRUE(mic.flag_dropped);
  EXPECT_EQ(*AUDIO_SOURCE.lock(), "mic");
  expect_exactly_one_pipeline();

  auto again = watch("set_audio_source_cmd", {{"source", "mic"}});
  EXPECT_FALSE(again.flag_dropped);
}

TEST_F(PipelineCommands, SourceChangeWhileStoppedIsStoredWithoutStarting) {
  auto r = call_command("set_audio_source_cmd", {{"source", "system"}}, handle);
  EXPECT_TRUE(r.answer->ok());
  EXPECT_EQ(*AUDIO_SOURCE.lock(), "system");
  EXPECT_FALSE(CAPTURE_RUNNING);
  EXPECT_EQ(live_pipeline_threads(), 0);
}

TEST_F(PipelineCommands, ModelSwitchAlwaysRestartsAndStartsAStoppedPipeline) {
  place_model("ggml-small.bin");
  place_model("ggml-not-in-the-catalogue.bin");
  auto r = call_command("set_asr_model", {{"modelName", "small"}}, handle);
  EXPECT_TRUE(r.answer->ok());
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "small");
  expect_exactly_one_pipeline();

  auto same = watch("set_asr_model", {{"modelName", "small"}});
  EXPECT_TRUE(same.flag_dropped);
  expect_exactly_one_pipeline();

  call_command("stop_audio_capture", Json::object(), handle);
  call_command("set_asr_model", {{"modelName", "not-in-the-catalogue"}}, handle);
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "not-in-the-catalogue");
  expect_exactly_one_pipeline();
}

TEST_F(PipelineCommands, PoisonedLocksKeepTheValueButStillRestart) {
  *AUDIO_SOURCE.lock() = "mic";
  *CURRENT_ASR_MODEL.lock() = "base";
  for (auto* g : {&AUDIO_SOURCE, &CURRENT_ASR_MODEL}) {
    try {
      auto v = g->lock();
      throw 1;
    } catch (int) {
    }
  }
  place_model("ggml-tiny.bin");
  call_command("start_audio_capture", Json::object(), handle);
  // A poisoned source reads as "auto", so "mic" counts as a change.
  auto src = watch("set_audio_source_cmd", {{"source", "mic"}});
  EXPECT_TRUE(src.result.answer->ok());
  EXPECT_TRUE(src.flag_dropped);
  auto model = watch("set_asr_model", {{"modelName", "tiny"}});
  EXPECT_TRUE(model.result.answer->ok());
  EXPECT_TRUE(model.flag_dropped);
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "base");
  expect_exactly_one_pipeline();
}

TEST_F(PipelineCommands, RejectedArgumentsChangeNothing) {
  auto r = call_command("set_asr_model", {{"modelName", 3}}, handle);
  ASSERT_FALSE(r.answer->ok());
  EXPECT_FALSE(CAPTURE_RUNNING);
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "");
}
