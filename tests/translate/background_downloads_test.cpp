// A wait for the translation-model downloads that translate started ends
// only once their threads have finished, the model then being on disk.
#include "translate/background_downloads.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "tests/models/download_test_env.hpp"
#include "tests/models/model_bodies.hpp"
#include "translate/routing.hpp"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

std::string remote_path(const std::string& file) { return "/test-owner/opus-mt-zh-en/resolve/main/" + file; }

class BackgroundDownloads : public testing::DownloadTest {};

TEST_F(BackgroundDownloads, AWaitEndsOnlyWhenTheStartedDownloadHasEnded) {
  const std::string files[] = {"onnx/encoder_model_int8.onnx", "onnx/decoder_model_merged_int8.onnx",
                               "tokenizer.json", "config.json"};
  // Real model files: a download is kept only when it passes the model-file check.
  for (int i = 0; i < 4; ++i) mirror_->serve(remote_path(files[i]), Reply::with(200, testing::translation_body(i)));
  auto gate = std::make_shared<testing::Gate>();
  Reply held = Reply::with(200, testing::translation_body(0));
  held.before_reply = [gate] { gate->wait(); };
  mirror_->serve(remote_path(files[0]), held);

  default_translation_services().start_download("zh", "en");
  ASSERT_TRUE(wait_for_requests(*mirror_, remote_path(files[0]), 1));
  // Held by the server: the download cannot have ended, whatever the load.
  EXPECT_FALSE(wait_for_background_downloads(200ms));
  gate->open();
  ASSERT_TRUE(wait_for_background_downloads(90s));
  EXPECT_TRUE(testing::read_text_file(download_dir() / "opus-mt-zh-en" / "config.json") ==
              testing::translation_body(3))
      << "the model is not complete when the wait ends";
}

}  // namespace
}  // namespace velmira
