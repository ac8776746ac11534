// The model commands as the page reaches them, through the command table.
#include <future>

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/models/download_test_env.hpp"

namespace velmira {
namespace {

class ModelCommandsTest : public testing::DownloadTest {
 protected:
  Answer call(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.handle = handle_;
    inv.respond = [answer](Answer a) { answer->set_value(std::move(a)); };
    EXPECT_TRUE(dispatch_command(std::move(inv)));
    return answer->get_future().get();
  }
};

TEST_F(ModelCommandsTest, GetAvailableModelsAnswersTheCatalogue) {
  // A real (synthetic) model: a file that fails the model checks is not listed as ready.
  std::filesystem::create_directories(download_dir());
  std::filesystem::copy_file(testing::whisper_fixture("en-gated"), download_dir() / "ggml-tiny.bin");
  testing::make_file_of_size(download_dir() / "ggml-small.bin", 2'000'000);
  const Answer a = call("get_available_models", Json::object());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(a->is_array());
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[1]["id"], "tiny");
  EXPECT_EQ((*a)[1]["exists"], true);
  EXPECT_EQ((*a)[2]["id"], "small");
  EXPECT_EQ((*a)[2]["exists"], false);
  EXPECT_EQ((*a)[0]["is_current"], true);
}

TEST_F(ModelCommandsTest, DownloadModelRejectsWithTheErrorText) {
  const Answer a = call("download_model", Json{{"modelId", "medium"}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "未知模型编号: medium");
}

TEST_F(ModelCommandsTest, DownloadModelAnswersTheSuccessText) {
  // A real (synthetic) model: a file that fails the checks is fetched again.
  std::filesystem::create_directories(download_dir());
  std::filesystem::copy_file(testing::whisper_fixture("en-gated"), download_dir() / "ggml-small.bin");
  const Answer a = call("download_model", Json{{"modelId", "small"}});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, Json("模型 ggml-small.bin 已存在于本地"));
}

}  // namespace
}  // namespace velmira
