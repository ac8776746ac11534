#include "models/model_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "core/process_values.hpp"
#include "model_bodies.hpp"
#include "test_files.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace velmira {
namespace {
namespace fs = std::filesystem;
using testing::make_file_of_size;
using testing::RecordingAppHandle;

fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A real speech model (a file under a model's name counts only when it is one).
void put_whisper_model(const fs::path& p) { testing::write_text_file(p, testing::whisper_body("en-gated")); }

class ModelFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    // The desktop's application-data folders live in the test's folder too.
    ::setenv("XDG_DATA_HOME", xdg_app_dir().parent_path().c_str(), 1);
    // The relative entries ("models", "../models", "../../models", ".") stay
    // inside the test's folder.
    cwd_ = tmp_.path() / "a" / "b";
    fs::create_directories(cwd_);
    fs::current_path(cwd_);
    handle_ = std::make_shared<RecordingAppHandle>();
  }
  void TearDown() override { fs::current_path(fs::temp_directory_path()); }

  fs::path root() const { return tmp_.path(); }
  // $XDG_DATA_HOME + identifier: both application-data folders of the desktop.
  fs::path xdg_app_dir() const { return tmp_.path() / "xdg" / "com.vornik.velmira"; }

  testing::TempFolder tmp_;
  fs::path cwd_;
  std::shared_ptr<RecordingAppHandle> handle_;
};

const std::vector<fs::path> kRelativeTail = {"models", "../models", "../../models", "."};

TEST_F(ModelFoldersTest, FullListIsInOrder) {
  handle_->data_dir = root() / "roam";
  handle_->local_data_dir = root() / "local";
  ::setenv("APPDATA", (root() / "ad").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root() / "lad").c_str(), 1);
  std::vector<fs::path> expected = {
      root() / "roam" / "models", root() / "roam", root() / "local" / "models", root() / "local",
      root() / "ad" / "com.vornik.velmira" / "models", root() / "ad" / "com.vornik.velmira",
      root() / "ad" / "velmira" / "models", root() / "ad" / "velmira",
      root() / "lad" / "com.vornik.velmira" / "models", root() / "lad" / "com.vornik.velmira",
      root() / "lad" / "velmira" / "models", root() / "lad" / "velmira",
      exe_dir() / "models", exe_dir()};
  expected.insert(expected.end(), kRelativeTail.begin(), kRelativeTail.end());
  EXPECT_EQ(model_search_dirs(handle_), expected);
}

TEST_F(ModelFoldersTest, NoHandleSearchesTheDesktopDataFoldersFirst) {
  // Roaming and local application data are the same XDG folder here.
  std::vector<fs::path> expected = {xdg_app_dir() / "models", xdg_app_dir(), xdg_app_dir() / "models",
                                    xdg_app_dir(), exe_dir() / "models", exe_dir()};
  expected.insert(expected.end(), kRelativeTail.begin(), kRelativeTail.end());
  EXPECT_EQ(model_search_dirs(), expected);
}

TEST_F(ModelFoldersTest, NoHandleNoDataHomeNoEnvironment) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  std::vector<fs::path> expected = {exe_dir() / "models", exe_dir()};
  expected.insert(expected.end(), kRelativeTail.begin(), kRelativeTail.end());
  EXPECT_EQ(model_search_dirs(), expected);
}

TEST_F(ModelFoldersTest, NoHandleAppdataFollowsTheDesktopDataFolders) {
  ::setenv("APPDATA", (root() / "ad").c_str(), 1);
  const auto dirs = model_search_dirs();
  ASSERT_EQ(dirs.size(), 14u);
  EXPECT_EQ(dirs[3], xdg_app_dir());
  EXPECT_EQ(dirs[4], root() / "ad" / "com.vornik.velmira" / "models");
}

// What a command downloads with the desktop's handle, the recogniser (which
// searches without a handle) finds.
TEST_F(ModelFoldersTest, NoHandleFindsWhatWasDownloadedThroughTheHandle) {
  handle_->data_dir = xdg_app_dir();
  handle_->local_data_dir = xdg_app_dir();
  const fs::path downloaded = model_download_dir(*handle_) / "ggml-base.bin";
  put_whisper_model(downloaded);
  EXPECT_EQ(find_whisper_model("base", handle_), downloaded);
  EXPECT_EQ(find_whisper_model("base"), downloaded);
}

TEST_F(ModelFoldersTest, FailingRoamingResolverKeepsLocal) {
  handle_->local_data_dir = root() / "local";
  const auto dirs = model_search_dirs(handle_);
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], root() / "local" / "models");
  EXPECT_EQ(dirs[1], root() / "local");
  EXPECT_EQ(dirs[2], exe_dir() / "models");
}

TEST_F(ModelFoldersTest, NonUnicodeEnvironmentCountsAsUnset) {
  ::setenv("APPDATA", "/tmp/\xff", 1);
  EXPECT_EQ(model_search_dirs().at(4), exe_dir() / "models");
}

TEST_F(ModelFoldersTest, WhisperFileSizeBoundary) {
  handle_->data_dir = root() / "roam";
  make_file_of_size(root() / "roam" / "models" / "ggml-base.bin", 1'000'000);
  EXPECT_FALSE(find_whisper_model("base", handle_));
  make_file_of_size(root() / "roam" / "models" / "ggml-base.bin", 1'000'001);
  // Zeros are no model, whatever their size.
  EXPECT_FALSE(find_whisper_model("base", handle_));
  put_whisper_model(root() / "roam" / "models" / "ggml-base.bin");
  EXPECT_EQ(find_whisper_model("base", handle_), root() / "roam" / "models" / "ggml-base.bin");
}

// Only regular files count: reading a FIFO would wait for a writer, a
// device has no end.
TEST_F(ModelFoldersTest, OnlyRegularFilesCount) {
  const fs::path dir = root() / "kinds";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device");
  fs::create_directories(dir / "folder");
  testing::write_text_file(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_FALSE(counts_as_regular_file(dir / "fifo"));
  EXPECT_FALSE(counts_as_regular_file(dir / "device"));
  EXPECT_FALSE(counts_as_regular_file(dir / "folder"));
  EXPECT_FALSE(counts_as_regular_file(dir / "missing"));
  EXPECT_TRUE(counts_as_regular_file(dir / "file"));
  EXPECT_TRUE(counts_as_regular_file(dir / "link"));
}

TEST_F(ModelFoldersTest, PageUnderAModelsNameIsNotAModel) {
  handle_->data_dir = root() / "roam";
  const fs::path file = root() / "roam" / "models" / "ggml-base.bin";
  testing::write_text_file(file, testing::html_page(1'300'000));
  EXPECT_FALSE(find_whisper_model("base", handle_));
  // A verdict holds only while the file is unchanged.
  put_whisper_model(file);
  EXPECT_EQ(find_whisper_model("base", handle_), file);
  std::string broken = testing::whisper_body("en-gated");
  broken.replace(0, 4, "HTML");
  testing::write_text_file(file, broken);
  EXPECT_FALSE(find_whisper_model("base", handle_));
}

TEST_F(ModelFoldersTest, FolderNamedLikeModelIsNotAModel) {
  handle_->data_dir = root() / "roam";
  fs::create_directories(root() / "roam" / "models" / "ggml-base.bin");
  EXPECT_FALSE(find_whisper_model("base", handle_));
}

TEST_F(ModelFoldersTest, SymbolicLinksAreFollowed) {
  handle_->data_dir = root() / "roam";
  put_whisper_model(root() / "real.bin");
  fs::create_directories(root() / "roam" / "models");
  fs::create_symlink(root() / "real.bin", root() / "roam" / "models" / "ggml-tiny.bin");
  fs::create_symlink(root() / "missing.bin", root() / "roam" / "models" / "ggml-small.bin");
  EXPECT_EQ(find_whisper_model("tiny", handle_), root() / "roam" / "models" / "ggml-tiny.bin");
  EXPECT_FALSE(find_whisper_model("small", handle_));
}

TEST_F(ModelFoldersTest, RelativeFoldersAreSearched) {
  put_whisper_model(root() / "models" / "ggml-small.bin");  // "../../models"
  EXPECT_EQ(find_whisper_model("small"), fs::path("../../models") / "ggml-small.bin");
}

TEST_F(ModelFoldersTest, TurboFileOrder) {
  handle_->data_dir = root() / "roam";
  handle_->local_data_dir = root() / "local";
  // Within one folder the quantised file wins.
  put_whisper_model(root() / "local" / "ggml-large-v3-turbo.bin");
  put_whisper_model(root() / "local" / "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(find_whisper_model("turbo", handle_), root() / "local" / "ggml-large-v3-turbo-q5_0.bin");
  // A full file in an earlier folder beats the quantised one in a later folder.
  put_whisper_model(root() / "roam" / "ggml-large-v3-turbo.bin");
  EXPECT_EQ(find_whisper_model("large-v3-turbo", handle_), root() / "roam" / "ggml-large-v3-turbo.bin");
}

TEST(WhisperModelFileNames, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(whisper_model_file_names("turbo"), (V{"ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo.bin"}));
  EXPECT_EQ(whisper_model_file_names("large-v3-turbo"), whisper_model_file_names("turbo"));
  EXPECT_EQ(whisper_model_file_names("Turbo"), V{"ggml-Turbo.bin"});
  EXPECT_EQ(whisper_model_file_names("base"), V{"ggml-base.bin"});
}

// Real model files (config.json of the fixture is about 300 bytes).
void make_translation_model(const fs::path& dir, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const auto at = std::find(TRANSLATION_MODEL_FILES.begin(), TRANSLATION_MODEL_FILES.end(), f);
    std::string body = testing::translation_body(static_cast<int>(at - TRANSLATION_MODEL_FILES.begin()));
    if (f == "config.json") body = testing::slurp(fs::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian" / "opus-mt-zh-en" / f);
    testing::write_text_file(dir / f, body);
  }
}

const std::vector<std::string> kAllFour = {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx",
                                           "tokenizer.json", "config.json"};

TEST_F(ModelFoldersTest, IncompleteTranslationFolderIsSkipped) {
  ::setenv("APPDATA", (root() / "ad").c_str(), 1);
  const fs::path first = root() / "ad" / "com.vornik.velmira" / "models" / "opus-mt-zh-en";
  const fs::path later = root() / "models" / "opus-mt-zh-en";
  make_translation_model(first, {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx", "tokenizer.json"});
  EXPECT_FALSE(find_translation_model_dir("zh", "en"));
  // Small files count: there is no size rule for translation models.
  make_translation_model(later, kAllFour);
  EXPECT_EQ(find_translation_model_dir("zh", "en"), fs::path("../../models") / "opus-mt-zh-en");
  EXPECT_FALSE(find_translation_model_dir("en", "zh"));
}

// A folder with all four names is complete only when each is a model file:
// a FIFO in it would hold the loader for ever.
TEST_F(ModelFoldersTest, TranslationFolderWithAFifoIsSkipped) {
  // The desktop's own data folder, as a user has it (no APPDATA).
  handle_->data_dir = root() / "roam";
  APP_HANDLE.set(handle_);
  const fs::path first = root() / "roam" / "models" / "opus-mt-zh-en";
  const fs::path later = root() / "models" / "opus-mt-zh-en";
  make_translation_model(first, {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx", "config.json"});
  ASSERT_EQ(::mkfifo((first / "tokenizer.json").c_str(), 0600), 0);
  EXPECT_FALSE(find_translation_model_dir("zh", "en"));
  make_translation_model(later, kAllFour);
  EXPECT_EQ(find_translation_model_dir("zh", "en"), fs::path("../../models") / "opus-mt-zh-en");
}

TEST_F(ModelFoldersTest, TranslationFolderWithAPageIsSkipped) {
  handle_->data_dir = root() / "roam";
  APP_HANDLE.set(handle_);
  const fs::path dir = root() / "roam" / "models" / "opus-mt-zh-en";
  make_translation_model(dir, kAllFour);
  EXPECT_EQ(find_translation_model_dir("zh", "en"), dir);
  testing::write_text_file(dir / "decoder_model_merged_int8.onnx", testing::html_page(2500));
  EXPECT_FALSE(find_translation_model_dir("zh", "en"));
}

TEST_F(ModelFoldersTest, TranslationSearchUsesAppHandleOnceSet) {
  handle_->data_dir = root() / "roam";
  const fs::path dir = root() / "roam" / "models" / "opus-mt-ja-en";
  make_translation_model(dir, kAllFour);
  EXPECT_FALSE(find_translation_model_dir("ja", "en"));
  APP_HANDLE.set(handle_);
  EXPECT_EQ(find_translation_model_dir("ja", "en"), dir);
}

TEST_F(ModelFoldersTest, DownloadDirChoices) {
  // Roaming folder first.
  handle_->data_dir = root() / "roam";
  ::setenv("APPDATA", (root() / "ad").c_str(), 1);
  EXPECT_EQ(model_download_dir(*handle_), root() / "roam" / "models");
  EXPECT_TRUE(fs::is_directory(root() / "roam" / "models"));
  // Then APPDATA.
  handle_->data_dir.reset();
  EXPECT_EQ(model_download_dir(*handle_), root() / "ad" / "com.vornik.velmira" / "models");
  EXPECT_TRUE(fs::is_directory(root() / "ad" / "com.vornik.velmira" / "models"));
  // Then the relative folder.
  ::unsetenv("APPDATA");
  EXPECT_EQ(model_download_dir(*handle_), fs::path("models"));
  EXPECT_TRUE(fs::is_directory(cwd_ / "models"));
}

TEST_F(ModelFoldersTest, DownloadDirCreationFailureIsIgnored) {
  testing::write_text_file(root() / "blocker", "x");
  handle_->data_dir = root() / "blocker";
  EXPECT_EQ(model_download_dir(*handle_), root() / "blocker" / "models");
}

}  // namespace
}  // namespace velmira
