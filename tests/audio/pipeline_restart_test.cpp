// A restart of the real pipeline (real recogniser with a synthetic speech
// model, real dispatcher) while the page shows a preview of an utterance in
// progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "audio/pipeline.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/support/offline_pipeline.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr auto kPatience = 240s;  // only a hung or broken run waits this long

TEST(PipelineRestart, ARestartDuringSpeechEndsThePreviewedUtteranceWithAnEmptyFinal) {
  testing::TempFolder root;
  testing::isolate_pipeline(root.path());
  ::setenv("VAEL_PREVIEW", "1", 1);
  ::setenv("VAEL_WHISPER_THREADS", "1", 1);
  ::unsetenv("APPDATA");
  const fs::path models = root.path() / APP_IDENTIFIER / "models";
  fs::create_directories(models);
  fs::copy_file(testing::whisper_fixture("en-gated"), models / "ggml-base.bin");
  fs::create_directories(root.path() / "transcripts");
  TRANSCRIPT_DIR.set(root.path() / "transcripts");

  // The first pipeline's capture delivers a sentence still being spoken:
  // enough for a preview, short of the forced cut, no closing pause. The
  // next pipeline's capture delivers nothing.
  PipelineWorkers workers = default_pipeline_workers();
  auto captures = std::make_shared<std::atomic<int>>(0);
  workers.capture = [captures](AppHandlePtr, Sender<AudioChunk> chunks) {
    if (captures->fetch_add(1) == 0) {
      const auto speech = testing::concat({testing::silence(4000), testing::loud(25600)});
      for (std::size_t i = 0; i < speech.size(); i += 320)
        (void)chunks.send(AudioChunk(speech.begin() + static_cast<std::ptrdiff_t>(i),
                                     speech.begin() + static_cast<std::ptrdiff_t>(std::min(i + 320, speech.size()))));
    }
    while (CAPTURE_RUNNING.load()) std::this_thread::sleep_for(5ms);
  };
  auto app = std::make_shared<testing::RecordingAppHandle>();

  ASSERT_TRUE(start_pipeline(app, workers).ok());
  ASSERT_TRUE(app->wait_for("transcription", 1, kPatience));
  const Json preview = app->events_named("transcription")[0].payload;
  ASSERT_FALSE(preview["is_final"].get<bool>()) << preview.dump();
  ASSERT_EQ(preview["text"], "Hello world");

  // A source switch, say.
  restart_pipeline(app, workers);
  EXPECT_TRUE(app->wait_for("transcription", 2, kPatience));
  const auto events = app->events_named("transcription");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].payload,
            (Json{{"id", preview["id"]}, {"text", ""}, {"language", "auto"}, {"is_final", true}}));
  EXPECT_TRUE(testing::stop_pipeline_and_wait());
  EXPECT_EQ(app->events_named("transcription").size(), 2u) << "nothing else, and no second end of it";
}

}  // namespace
}  // namespace velmira
