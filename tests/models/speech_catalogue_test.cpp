#include "models/speech_catalogue.hpp"

#include <gtest/gtest.h>

#include "download_test_env.hpp"
#include "model_bodies.hpp"
#include "models/whisper_download.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"

namespace velmira {
namespace {
namespace fs = std::filesystem;

class SpeechCatalogueTest : public testing::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (IsSkipped()) return;
    pipeline_.start = [this](AppHandlePtr h) -> Status {
      EXPECT_EQ(h, handle_);
      ++starts_;
      return Status::failure("start errors are dropped");
    };
    pipeline_.restart = [this](AppHandlePtr) { ++restarts_; };
  }
  // A real (synthetic) model, which the list shows as ready.
  void put_model(const std::string& file) {
    std::filesystem::create_directories(download_dir());
    std::filesystem::copy_file(testing::whisper_fixture("en-gated"), download_dir() / file);
  }
  void put_model(const std::string& file, std::uintmax_t size) { testing::make_file_of_size(download_dir() / file, size); }
  std::string exists_and_current() {
    std::string out;
    for (const ModelInfo& m : get_available_models(handle_))
      out += m.id + ":" + (m.exists ? "E" : "-") + (m.is_current ? "C" : "-") + " ";
    return out;
  }

  PipelineControl pipeline_;
  int starts_ = 0;
  std::atomic<int> restarts_{0};
};

TEST_F(SpeechCatalogueTest, CatalogueTextsAndOrder) {
  std::vector<std::string> dumps;
  for (const ModelInfo& m : get_available_models(handle_)) dumps.push_back(to_json(m).dump());
  EXPECT_EQ(dumps, (std::vector<std::string>{
                       R"j({"id":"base","name":"Whisper Base (推荐 · 流畅)","description":"142MB · 速度与精度均衡，普通笔记本（含 8 代酷睿 i5）可流畅实时","size_mb":142,"exists":false,"is_current":true})j",
                       R"j({"id":"tiny","name":"Whisper Tiny (极速轻量)","description":"75MB · 占用最低，适合老旧或低功耗设备，准确率较低","size_mb":75,"exists":false,"is_current":false})j",
                       R"j({"id":"small","name":"Whisper Small (高精度 · 需较强CPU)","description":"466MB · 准确率更高，建议 12 代酷睿 i5 及以上","size_mb":466,"exists":false,"is_current":false})j",
                       R"j({"id":"turbo","name":"Whisper Turbo (旗舰 · 高性能CPU)","description":"547MB · 最高准确率，仅建议高性能处理器使用","size_mb":547,"exists":false,"is_current":false})j"}));
}

TEST_F(SpeechCatalogueTest, CurrentIsComparedExactly) {
  *CURRENT_ASR_MODEL.lock() = "small";
  EXPECT_EQ(exists_and_current(), "base:-- tiny:-- small:-C turbo:-- ");
  *CURRENT_ASR_MODEL.lock() = "large-v3-turbo";  // not a catalogue id
  EXPECT_EQ(exists_and_current(), "base:-- tiny:-- small:-- turbo:-- ");
}

TEST_F(SpeechCatalogueTest, PoisonedCurrentReadsAsBase) {
  *CURRENT_ASR_MODEL.lock() = "tiny";
  try {
    auto guard = CURRENT_ASR_MODEL.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(exists_and_current(), "base:-C tiny:-- small:-- turbo:-- ");
}

TEST_F(SpeechCatalogueTest, SmallWinsOverTinyAndBecomesCurrent) {
  put_model("ggml-small.bin");
  put_model("ggml-tiny.bin");
  const AutoDownloadStatus s = check_and_auto_download_model(handle_, pipeline_);
  EXPECT_EQ(to_json(s).dump(), R"({"has_model":true,"current_model_id":"small","auto_downloading":false})");
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "small");
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(exists_and_current(), "base:-- tiny:E- small:EC turbo:-- ");
}

TEST_F(SpeechCatalogueTest, FullTurboFileCounts) {
  put_model("ggml-large-v3-turbo.bin");
  EXPECT_EQ(check_and_auto_download_model(handle_, pipeline_).current_model_id, "turbo");
  EXPECT_EQ(exists_and_current(), "base:-- tiny:-- small:-- turbo:EC ");
}

TEST_F(SpeechCatalogueTest, ADamagedFileIsNeitherListedNorCounted) {
  const std::string good = testing::read_file(testing::whisper_fixture("en-gated"));
  std::filesystem::create_directories(download_dir());
  testing::write_file(download_dir() / "ggml-base.bin", good.substr(0, good.size() - 1));  // a cut download
  put_model("ggml-tiny.bin");
  const AutoDownloadStatus s = check_and_auto_download_model(handle_, pipeline_);
  EXPECT_EQ(s.current_model_id, "tiny");
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "tiny");
  EXPECT_EQ(exists_and_current(), "base:-- tiny:EC small:-- turbo:-- ");
}

TEST_F(SpeechCatalogueTest, SetCurrentModelIsKept) {
  *CURRENT_ASR_MODEL.lock() = "small";
  put_model("ggml-base.bin");
  const AutoDownloadStatus s = check_and_auto_download_model(handle_, pipeline_);
  EXPECT_TRUE(s.has_model);
  EXPECT_EQ(s.current_model_id, "base");
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "small");
  EXPECT_EQ(starts_, 1);
}

TEST_F(SpeechCatalogueTest, NothingUsableStartsTheAutomaticDownloadOfBase) {
  put_model("ggml-base.bin", 1'000'000);  // too short to count
  const std::string& body = testing::whisper_body("en-gated");
  mirror_->serve("/speech-owner/whisper.cpp/resolve/main/ggml-base.bin", testing::Reply::with(200, body));
  ::testing::internal::CaptureStdout();
  const AutoDownloadStatus s = check_and_auto_download_model(handle_, pipeline_);
  EXPECT_EQ(to_json(s).dump(), R"({"has_model":false,"current_model_id":"base","auto_downloading":true})");
  ASSERT_TRUE(handle_->wait_for("model-switched", 1, std::chrono::seconds(60)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), body);
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "base");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(starts_, 0);
  const std::string line = "[model] No local models detected. Starting automatic download for Whisper Base...\n";
  EXPECT_EQ(out.rfind(line, 0), 0u) << out;
  EXPECT_EQ(out.find(line, 1), std::string::npos) << out;
}

TEST_F(SpeechCatalogueTest, AutomaticDownloadFailureGoesToStandardError) {
  const fs::path empty_bin = tmp_.path() / "empty-bin";
  fs::create_directories(empty_bin);
  ::setenv("PATH", empty_bin.c_str(), 1);
  ::testing::internal::CaptureStderr();
  run_automatic_download(handle_, pipeline_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[model] Auto-download error: 下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试\n"),
            std::string::npos)
      << err;
  // The page learns of it too: the download's one event says it failed.
  const auto events = handle_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["status"], "failed");
  EXPECT_EQ(events[0].payload["error"], "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
}

}  // namespace
}  // namespace velmira
