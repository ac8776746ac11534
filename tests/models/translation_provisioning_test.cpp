#include "models/translation_provisioning.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "download_test_env.hpp"
#include "hostile_answers.hpp"
#include "model_bodies.hpp"
#include "models/download_acceptance.hpp"
#include "models/download_limits.hpp"

namespace velmira {
namespace {
namespace fs = std::filesystem;
using testing::make_body;
using testing::Reply;

const char* const kRemote[] = {"onnx/encoder_model_int8.onnx", "onnx/decoder_model_merged_int8.onnx",
                               "tokenizer.json", "config.json"};
const char* const kLocal[] = {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx", "tokenizer.json",
                              "config.json"};

std::string remote_path(const char* file, const std::string& model = "opus-mt-zh-en") {
  return "/test-owner/" + model + "/resolve/main/" + file;
}

class TranslationProvisioningTest : public testing::DownloadTest {
 protected:
  fs::path model_dir() const { return download_dir() / "opus-mt-zh-en"; }

  void serve_all(testing::HttpsTestServer& server) {
    for (int i = 0; i < 4; ++i) server.serve(remote_path(kRemote[i]), Reply::with(200, body(i)));
  }
  static std::string body(int i) { return testing::translation_body(i); }
  // Every file of the model in `folder`, as the hub serves them.
  static void install_model(const fs::path& folder) {
    for (int i = 0; i < 4; ++i) testing::write_text_file(folder / kLocal[i], body(i));
  }

  std::vector<std::string> status_events() {
    std::vector<std::string> out;
    for (const auto& e : handle_->events_named("translation-models")) out.push_back(e.payload.dump());
    return out;
  }
  static std::string event(const std::string& status, const std::string& message) {
    return nlohmann::ordered_json{{"message", message}, {"pair", "opus-mt-zh-en"}, {"status", status}}.dump();
  }
  bool no_partial_files() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(model_dir(), ec))
      if (entry.path().extension() == ".part") return false;
    return true;
  }
};

const std::string kDownloading = "正在下载离线翻译模型 zh→en（约 110MB，仅首次）";
const std::string kReady = "离线翻译模型已就绪";

TEST_F(TranslationProvisioningTest, MirrorServesEveryFile) {
  serve_all(*mirror_);
  const Status r = ensure_translation_model("zh", "en");
  ASSERT_TRUE(r.ok()) << r.error();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[i]), body(i)) << kLocal[i];
  EXPECT_EQ(status_events(), (std::vector<std::string>{event("downloading", kDownloading), event("ready", kReady)}));
  EXPECT_EQ(hub_->requests().size(), 0u);
  for (const auto& req : mirror_->requests()) EXPECT_EQ(req.user_agent, "Mozilla/5.0");
  EXPECT_TRUE(no_partial_files());
  EXPECT_TRUE(TRANSLATION_DOWNLOADS.lock()->empty());
}

TEST_F(TranslationProvisioningTest, MissingOnMirrorComesFromHub) {
  mirror_->serve(remote_path(kRemote[0]), Reply::with(200, body(0)));
  mirror_->serve(remote_path(kRemote[2]), Reply::with(500, "oops"));
  serve_all(*hub_);
  ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[i]), body(i));
  EXPECT_EQ(hub_->request_count(remote_path(kRemote[0])), 0u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(mirror_->request_count(remote_path(kRemote[i])), 1u);
    EXPECT_EQ(hub_->request_count(remote_path(kRemote[i])), 1u);
  }
}

TEST_F(TranslationProvisioningTest, EverySourceFailingNamesTheFile) {
  const Status r = ensure_translation_model("zh", "en");
  const std::string expected = "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，请检查网络";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(status_events(), (std::vector<std::string>{event("downloading", kDownloading), event("error", expected)}));
  // One direct attempt per source, and nothing after the failed file.
  EXPECT_EQ(mirror_->requests().size(), 1u);
  EXPECT_EQ(hub_->requests().size(), 1u);
  EXPECT_TRUE(TRANSLATION_DOWNLOADS.lock()->empty());
}

TEST_F(TranslationProvisioningTest, BodyCutOffMidwayIsDiscarded) {
  serve_all(*mirror_);
  Reply cut = Reply::with(200, body(1));
  cut.cut_after = 1000;
  mirror_->serve(remote_path(kRemote[1]), cut);
  hub_->serve(remote_path(kRemote[1]), cut);
  const Status r = ensure_translation_model("zh", "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载翻译模型失败 (onnx/decoder_model_merged_int8.onnx)，请检查网络");
  // The encoder stays; the cut file leaves neither a partial nor a final file.
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[0]), body(0));
  EXPECT_FALSE(fs::exists(model_dir() / kLocal[1]));
  EXPECT_TRUE(no_partial_files());

  // The next call fetches only what is missing.
  hub_->serve(remote_path(kRemote[1]), Reply::with(200, body(1)));
  ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[1]), body(1));
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[0])), 1u);
}

TEST_F(TranslationProvisioningTest, OnlyMissingOrShortFilesAreFetched) {
  testing::write_text_file(model_dir() / kLocal[0], body(0));
  testing::write_text_file(model_dir() / kLocal[2], "{\"short\": \"" + std::string(480, 'T') + "\"}");
  testing::write_text_file(model_dir() / kLocal[3], body(3));
  serve_all(*mirror_);
  ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[0])), 0u);
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[2])), 1u);
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[3])), 0u);
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[0]), body(0));
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[1]), body(1));
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[2]), body(2));
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[3]), body(3));
}

TEST_F(TranslationProvisioningTest, CompleteModelElsewhereNeedsNothing) {
  const fs::path elsewhere = fs::path("models") / "opus-mt-zh-en";
  install_model(elsewhere);
  const std::string small_json = "{\"a\": \"" + std::string(891, 'x') + "\"}";
  ASSERT_EQ(small_json.size(), 900u);
  testing::write_text_file(elsewhere / kLocal[2], small_json);
  ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
  EXPECT_TRUE(handle_->events().empty());
  EXPECT_TRUE(mirror_->requests().empty());
}

TEST_F(TranslationProvisioningTest, SecondRequestForTheSameModelFailsAtOnce) {
  serve_all(*mirror_);
  auto gate = std::make_shared<testing::Gate>();
  Reply held = Reply::with(200, body(0));
  held.before_reply = [gate] { gate->wait(); };
  mirror_->serve(remote_path(kRemote[0]), held);

  auto first = std::async(std::launch::async, [] { return ensure_translation_model("zh", "en"); });
  ASSERT_TRUE(wait_for_requests(*mirror_, remote_path(kRemote[0]), 1));
  const Status second = ensure_translation_model("zh", "en");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "翻译模型正在下载中，请稍候");
  EXPECT_EQ(status_events(), std::vector<std::string>{event("downloading", kDownloading)});
  gate->open();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(status_events(), (std::vector<std::string>{event("downloading", kDownloading), event("ready", kReady)}));
}

TEST_F(TranslationProvisioningTest, PartialFileThatCannotBeCreatedGivesUpTheSource) {
  serve_all(*mirror_);
  serve_all(*hub_);
  fs::create_directories(model_dir() / "encoder_model_int8.part");  // a folder in the partial file's place
  const Status r = ensure_translation_model("zh", "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，请检查网络");
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[0])), 1u);
  EXPECT_EQ(hub_->request_count(remote_path(kRemote[0])), 1u);
}

TEST_F(TranslationProvisioningTest, FolderThatCannotBeCreatedSendsOnlyTheError) {
  testing::write_text_file(download_dir() / "opus-mt-zh-en", "a file, not a folder");
  const Status r = ensure_translation_model("zh", "en");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(status_events(), std::vector<std::string>{event("error", r.error())});
  EXPECT_TRUE(mirror_->requests().empty());
}

TEST_F(TranslationProvisioningTest, BackgroundDownloadProvisionsThePair) {
  serve_all(*mirror_);
  std::thread(run_background_model_download, std::string("zh"), std::string("en")).join();
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[3]), body(3));
}

TEST_F(TranslationProvisioningTest, PrefetchLogsEachFailedPairInOrder) {
  // zh→en is installed; the other three pairs cannot be fetched.
  install_model(model_dir());
  ::setenv("TMPDIR", tmp_.path().c_str(), 1);  // keeps the log file inside the test's folder
  ::unsetenv("XDG_RUNTIME_DIR");  // else the log would go to the desktop session's folder
  ::testing::internal::CaptureStdout();
  prefetch_translation_models();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string tail = "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，请检查网络\n";
  EXPECT_EQ(out, "[translate] prefetch en-zh: " + tail + "[translate] prefetch ja-en: " + tail +
                     "[translate] prefetch ko-en: " + tail);
  std::vector<std::string> pairs;
  for (const auto& e : handle_->events_named("translation-models"))
    pairs.push_back(e.payload["pair"].get<std::string>() + ":" + e.payload["status"].get<std::string>());
  EXPECT_EQ(pairs, (std::vector<std::string>{"opus-mt-en-zh:downloading", "opus-mt-en-zh:error",
                                             "opus-mt-ja-en:downloading", "opus-mt-ja-en:error",
                                             "opus-mt-ko-en:downloading", "opus-mt-ko-en:error"}));
}

// ---- Answers of a hostile hub -------------------------------------------

class HostileTranslationHub : public TranslationProvisioningTest,
                              public ::testing::WithParamInterface<testing::HostileAnswer> {
 protected:
  void SetUp() override {
    TranslationProvisioningTest::SetUp();
    if (IsSkipped()) return;
    plain_ = std::make_unique<testing::HttpsTestServer>(testing::HttpsTestServer::Scheme::Http);
  }
  std::unique_ptr<testing::HttpsTestServer> plain_;
};

// Each file answered the hostile way by both sources fails the model and
// leaves nothing under its name; with the hub answering properly, the next
// source's file is the one installed.
TEST_P(HostileTranslationHub, NothingIsInstalledAndTheNextSourceIsTaken) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kLocal[i]);
    fs::remove_all(model_dir());
    serve_all(*mirror_);
    serve_all(*hub_);
    const std::string path = remote_path(kRemote[i]);
    plain_->serve(path, Reply::with(200, body(i)));
    const Reply hostile = GetParam().reply(body(i), plain_->base_url() + path);
    mirror_->serve(path, hostile);
    hub_->serve(path, hostile);
    const Status r = ensure_translation_model("zh", "en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("下载翻译模型失败 ({})，请检查网络", kRemote[i]));
    EXPECT_FALSE(fs::exists(model_dir() / kLocal[i]));
    EXPECT_TRUE(no_partial_files());
    EXPECT_EQ(status_events().back(), event("error", r.error()));
    EXPECT_EQ(plain_->request_count(path), 0u);  // never left TLS

    serve_all(*hub_);
    ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
    EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[i]), body(i));
    EXPECT_EQ(status_events().back(), event("ready", kReady));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileTranslationHub, ::testing::ValuesIn(testing::hostile_answers(2500)),
                         [](const auto& info) { return info.param.name; });

// A complete folder in which one file is not what its name says is not
// complete: that file is fetched again, the others stay.
TEST_F(TranslationProvisioningTest, FifoInACompleteFolderIsFetchedAgain) {
  install_model(model_dir());
  fs::remove(model_dir() / kLocal[3]);
  ASSERT_EQ(::mkfifo((model_dir() / kLocal[3]).c_str(), 0600), 0);
  serve_all(*mirror_);
  ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[3]), body(3));
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[3])), 1u);
  EXPECT_EQ(mirror_->requests().size(), 1u);
}

TEST_F(TranslationProvisioningTest, HtmlFileInACompleteFolderIsFetchedAgain) {
  install_model(model_dir());
  testing::write_text_file(model_dir() / kLocal[0], testing::html_page(2500));
  serve_all(*mirror_);
  ASSERT_TRUE(ensure_translation_model("zh", "en").ok());
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[0]), body(0));
  EXPECT_EQ(mirror_->requests().size(), 1u);
  EXPECT_EQ(testing::read_text_file(model_dir() / "encoder_model_int8.onnx.rejected"), testing::html_page(2500));
}

TEST_F(TranslationProvisioningTest, StalledMirrorHandsOverWithinTheLowSpeedWindow) {
  set_download_low_speed_window_for_testing(std::chrono::seconds(1));
  serve_all(*mirror_);
  serve_all(*hub_);
  Reply stalled = Reply::with(200, body(0));
  stalled.stall_after = 100;
  mirror_->serve(remote_path(kRemote[0]), stalled);
  auto provisioning = std::async(std::launch::async, [] { return ensure_translation_model("zh", "en"); });
  ASSERT_EQ(provisioning.wait_for(std::chrono::seconds(120)), std::future_status::ready);  // not 900 s
  ASSERT_TRUE(provisioning.get().ok());
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[0]), body(0));
  EXPECT_EQ(hub_->request_count(remote_path(kRemote[0])), 1u);
}

TEST_F(TranslationProvisioningTest, PlantedPartialLinkIsNotWrittenThrough) {
  const fs::path victim = tmp_.path() / "outside" / "precious.txt";
  testing::write_text_file(victim, "precious");
  fs::create_directories(model_dir());
  fs::create_symlink(victim, model_dir() / "encoder_model_int8.part");
  fs::create_symlink(victim, model_dir() / "tokenizer.part");
  serve_all(*mirror_);
  Reply cut = Reply::with(200, body(2));
  cut.cut_after = 1000;
  mirror_->serve(remote_path(kRemote[2]), cut);
  ASSERT_FALSE(ensure_translation_model("zh", "en").ok());
  EXPECT_EQ(testing::read_text_file(victim), "precious");
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[0]), body(0));
  EXPECT_FALSE(fs::is_symlink(model_dir() / kLocal[0]));
}

TEST_F(TranslationProvisioningTest, CredentialsAreNeverShownAndTrailingSlashesAreDropped) {
  const std::string mirror = mirror_->base_url();
  ::setenv("VELMIRA_HF_MIRROR", ("https://someone:s3cr3t-pw@" + mirror.substr(8) + "/").c_str(), 1);
  ::setenv("VELMIRA_HF_ORIGIN", (hub_->base_url() + "/").c_str(), 1);
  ::setenv("TMPDIR", tmp_.path().c_str(), 1);  // the log file stays inside the test's folder
  ::unsetenv("XDG_RUNTIME_DIR");
  for (int i = 0; i < 4; ++i) {
    testing::write_text_file(download_dir() / "opus-mt-en-zh" / kLocal[i], body(i));
    testing::write_text_file(download_dir() / "opus-mt-ja-en" / kLocal[i], body(i));
    testing::write_text_file(download_dir() / "opus-mt-ko-en" / kLocal[i], body(i));
  }
  hub_->serve(remote_path(kRemote[0]), Reply::with(200, body(0)));  // the rest fails everywhere
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  prefetch_translation_models();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[translate] prefetch zh-en: "), std::string::npos) << out;
  std::string shown = out + err + testing::read_text_file(log_file_path());
  for (const auto& e : handle_->events()) shown += e.payload.dump();
  EXPECT_EQ(shown.find("s3cr3t-pw"), std::string::npos) << shown;
  EXPECT_EQ(testing::read_text_file(model_dir() / kLocal[0]), body(0));
  for (const auto& req : mirror_->requests()) EXPECT_EQ(req.path.rfind("/test-owner/", 0), 0u) << req.path;
  for (const auto& req : hub_->requests()) EXPECT_EQ(req.path.rfind("/test-owner/", 0), 0u) << req.path;
  EXPECT_EQ(mirror_->request_count(remote_path(kRemote[1])), 1u);
}

TEST(TranslationProvisioningWithoutApp, AppNotReady) {
  for (int i = 0; i < 2; ++i) {  // the name is released again each time
    const Status r = ensure_translation_model("xx", "yy");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "app not ready");
  }
}

TEST(TranslationProvisioningWithoutApp, PoisonedLock) {
  try {
    auto guard = TRANSLATION_DOWNLOADS.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  const Status r = ensure_translation_model("xx", "yy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "lock");
}

}  // namespace
}  // namespace velmira
