#include "models/whisper_download.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "download_test_env.hpp"
#include "hostile_answers.hpp"
#include "model_bodies.hpp"
#include "models/download_acceptance.hpp"
#include "models/download_limits.hpp"
#include "models/tcp_probe.hpp"

extern char** environ;

namespace velmira {
namespace {
namespace fs = std::filesystem;
using testing::html_page;
using testing::sha256_of;
using testing::make_body;
using testing::Reply;
using testing::whisper_body;

constexpr std::uint64_t kMb = 1'048'576;

std::string remote(const std::string& file) { return "/speech-owner/whisper.cpp/resolve/main/" + file; }

class WhisperDownloadTest : public testing::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (IsSkipped()) return;
    pipeline_.restart = [this](AppHandlePtr h) {
      EXPECT_EQ(h, handle_);
      restarts_.push_back(handle_->events().size());  // events sent before the restart
      current_at_restart_ = *CURRENT_ASR_MODEL.lock();
    };
  }

  Result<std::string> run(const std::string& id) { return download_whisper_model(handle_, id, pipeline_); }

  // The one event of a download that failed before any progress.
  void expect_only_the_failed_event(const std::string& error, const std::string& id = "base",
                                    std::uint64_t total = 147'964'211) {
    const auto events = handle_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "model-download-progress");
    nlohmann::ordered_json expected;
    expected["model_id"] = id;
    expected["downloaded_bytes"] = 0;
    expected["total_bytes"] = total;
    expected["percent"] = 0.0;
    expected["status"] = "failed";
    expected["error"] = error;
    EXPECT_EQ(events[0].payload.dump(), expected.dump());
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : handle_->events()) out.push_back(e.name);
    return out;
  }

  PipelineControl pipeline_;
  std::vector<std::size_t> restarts_;
  std::string current_at_restart_;
};

TEST(DownloadPercent, CappedBelowHundred) {
  EXPECT_FLOAT_EQ(download_percent(50, 200), 25.0f);
  EXPECT_FLOAT_EQ(download_percent(200, 200), 99.9f);
  EXPECT_FLOAT_EQ(download_percent(300, 200), 99.9f);
  EXPECT_FLOAT_EQ(download_percent(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(download_percent(5, 0), 99.9f);  // a total of 0 counts as 1
}

TEST(DownloadProgressJson, KeysInOrderAndShortestFloat) {
  EXPECT_EQ(to_json({"base", 1, 2, 99.9f, "downloading"}).dump(),
            R"({"model_id":"base","downloaded_bytes":1,"total_bytes":2,"percent":99.9,"status":"downloading"})");
}

TEST_F(WhisperDownloadTest, SuccessMakesTheModelCurrentThenCompletesAndSwitches) {
  const std::string& body = whisper_body("en-gated");
  const std::uint64_t mb = body.size() / kMb;
  mirror_->serve(remote("ggml-base.bin"), Reply::with(200, body));
  ::testing::internal::CaptureStdout();
  const auto r = run("base");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, fmt::format("模型 ggml-base.bin 下载成功并已就绪（{} MB）", mb));
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), body);
  EXPECT_FALSE(fs::exists(download_dir() / "ggml-base.bin.part"));
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "base");
  EXPECT_EQ(current_at_restart_, "base");

  const auto events = handle_->events();
  ASSERT_GE(events.size(), 2u);
  // The restart comes before the last two events, which are these, in this order.
  EXPECT_EQ(restarts_, std::vector<std::size_t>{events.size() - 2});
  EXPECT_EQ(events[events.size() - 2].name, "model-download-progress");
  EXPECT_EQ(events[events.size() - 2].payload.dump(),
            fmt::format(R"({{"model_id":"base","downloaded_bytes":{0},"total_bytes":{0},"percent":100.0,"status":"completed"}})",
                        mb * kMb));
  EXPECT_EQ(events.back().name, "model-switched");
  EXPECT_EQ(events.back().payload.dump(), R"({"model_id":"base","success":true})");
  for (std::size_t i = 0; i + 2 < events.size(); ++i) EXPECT_EQ(events[i].payload["status"], "downloading");

  const std::string final_path = (download_dir() / "ggml-base.bin").string();
  EXPECT_NE(out.find("[model] Preparing download for ggml-base.bin into " + final_path), std::string::npos) << out;
  EXPECT_NE(out.find("[model] Trying download from " + mirror_->base_url() + remote("ggml-base.bin") + " (proxy: none)"),
            std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("[model] Successfully ready: {} ({} MB)", final_path, mb)), std::string::npos) << out;
  ASSERT_EQ(mirror_->requests().size(), 1u);
  EXPECT_EQ(mirror_->requests()[0].user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(WhisperDownloadTest, NoContentLengthReportsTheTableSize) {
  const std::string& body = whisper_body("en-gated");
  Reply slow = Reply::with(200, body);
  slow.pieces = {500'000, body.size() - 500'000};
  slow.pause = std::chrono::milliseconds(1500);  // the second piece arrives after a progress interval
  mirror_->serve(remote("ggml-base.bin"), slow);
  ASSERT_TRUE(run("base").ok());
  const auto progress = handle_->events_named("model-download-progress");
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].payload["total_bytes"], 147'964'211u);
    EXPECT_EQ(progress[i].payload["status"], "downloading");
    EXPECT_LE(progress[i].payload["percent"].get<double>(), 99.9);
  }
  EXPECT_EQ(progress.back().payload["status"], "completed");
  EXPECT_EQ(progress.back().payload["total_bytes"], body.size() / kMb * kMb);
}

// A body of many small pieces, each read on its own: however fast they come,
// at most one "downloading" event per 250 ms of the whole call.
TEST_F(WhisperDownloadTest, AtMostOneProgressEventPer250Ms) {
  const std::string& body = whisper_body("en-gated");
  Reply many = Reply::with(200, body);
  many.pieces.assign(120, body.size() / 120);
  many.pieces.back() += body.size() % 120;
  many.pause = std::chrono::milliseconds(10);
  mirror_->serve(remote("ggml-base.bin"), many);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("base").ok());
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::size_t downloading = 0;
  for (const auto& e : handle_->events_named("model-download-progress"))
    if (e.payload["status"] == "downloading") ++downloading;
  EXPECT_GE(downloading, 2u) << elapsed_ms << " ms";  // the body alone takes over a second
  EXPECT_LE(downloading, static_cast<std::size_t>(elapsed_ms / 250)) << elapsed_ms << " ms";
}

struct SizeCase {
  std::size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class BodySizeRule : public WhisperDownloadTest, public ::testing::WithParamInterface<SizeCase> {};

// A body that is not a model is rejected whether or not it is over the size
// rule: the hub's model is taken instead.
TEST_P(BodySizeRule, BodiesThatAreNoModelAreRejectedWhateverTheirSize) {
  const std::string mirror_body = make_body(GetParam().size, 'm');
  const std::string& hub_body = whisper_body("zh-gated");
  mirror_->serve(remote("ggml-tiny.bin"), Reply::with(200, mirror_body));
  hub_->serve(remote("ggml-tiny.bin"), Reply::with(200, hub_body));
  ASSERT_TRUE(run("tiny").ok());
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-tiny.bin"), hub_body);
  EXPECT_EQ(hub_->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BodySizeRule,
                         ::testing::Values(SizeCase{1'000'000}, SizeCase{1'000'001}, SizeCase{0}),
                         [](const auto& info) { return std::to_string(info.param.size) + "Bytes"; });

struct MirrorFailure {
  std::string name;
  Reply reply;
  std::string stderr_line;
};

void PrintTo(const MirrorFailure& f, std::ostream* os) { *os << f.name; }

class MirrorFailureTest : public WhisperDownloadTest, public ::testing::WithParamInterface<MirrorFailure> {};

TEST_P(MirrorFailureTest, HubTakesOver) {
  const std::string& body = whisper_body("zh-gated");
  mirror_->serve(remote("ggml-small.bin"), GetParam().reply);
  hub_->serve(remote("ggml-small.bin"), Reply::with(200, body));
  ::testing::internal::CaptureStderr();
  const auto r = run("small");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-small.bin"), body);
  EXPECT_NE(err.find(GetParam().stderr_line), std::string::npos) << err;
  EXPECT_EQ(mirror_->requests().size(), 1u);
}

Reply cut_reply(std::size_t after) {
  Reply r = Reply::with(200, whisper_body("en-gated"));
  r.cut_after = after;
  return r;
}

INSTANTIATE_TEST_SUITE_P(Failures, MirrorFailureTest,
                         ::testing::Values(MirrorFailure{"NotFound", Reply::with(404, "missing"),
                                                         "[model] Non-success HTTP status: 404"},
                                           MirrorFailure{"CutOff", cut_reply(1'200'000),
                                                         "[model] Download stream read error: "},
                                           // The headers arrived, so this too fails reading the body.
                                           MirrorFailure{"CutBeforeTheBody", cut_reply(0),
                                                         "[model] Download stream read error: "}),
                         [](const auto& info) { return info.param.name; });

TEST_F(WhisperDownloadTest, CurlToolTakesOverWhenEveryClientAttemptFails) {
  // Both servers refuse the client's browser-like user agent; the curl tool
  // sends its own and is served.
  const std::string& body = whisper_body("en-gated");
  Reply picky = Reply::with(200, body);
  picky.refuse_agent_containing = "Mozilla/5.0";
  mirror_->serve(remote("ggml-base.bin"), picky);
  hub_->serve(remote("ggml-base.bin"), picky);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto r = run("base");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // The tool runs quietly: no progress meter.
  EXPECT_EQ(err.find("% Total"), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), body);
  EXPECT_NE(out.find("[model] Falling back to the system curl tool..."), std::string::npos) << out;
  const auto requests = mirror_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].user_agent.rfind("Mozilla/5.0", 0), 0u);
  EXPECT_EQ(requests[1].user_agent.rfind("curl/", 0), 0u);
  EXPECT_EQ(hub_->requests().size(), 1u);  // the client's attempt only
  EXPECT_EQ(event_names().back(), "model-switched");
}

TEST_F(WhisperDownloadTest, CurlToolRejectsShortBodiesAndThenEverythingFails) {
  // The curl tool is served only a short error body: it exits with 0, and the
  // size rule rejects the result.
  Reply picky = Reply::with(200, "short error page");
  picky.refuse_agent_containing = "Mozilla/5.0";
  mirror_->serve(remote("ggml-base.bin"), picky);
  const auto r = run("base");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
  EXPECT_FALSE(fs::exists(download_dir() / "ggml-base.bin.part"));
  EXPECT_FALSE(fs::exists(download_dir() / "ggml-base.bin"));
  EXPECT_EQ(mirror_->requests().size(), 2u);
  EXPECT_EQ(hub_->requests().size(), 2u);
  expect_only_the_failed_event(r.error());
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(WhisperDownloadTest, NoCurlToolAndNoServerNamesTheFile) {
  const fs::path empty_bin = tmp_.path() / "empty-bin";
  fs::create_directories(empty_bin);
  ::setenv("PATH", empty_bin.c_str(), 1);
  const auto r = run("turbo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载模型 ggml-large-v3-turbo-q5_0.bin 失败，请检查网络连接或稍后重试");
  expect_only_the_failed_event(r.error(), "turbo", 574'041'195);
}

TEST_F(WhisperDownloadTest, PartialFileThatCannotBeCreatedEndsAtOnce) {
  mirror_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("en-gated")));
  fs::create_directories(download_dir() / "ggml-base.bin.part");
  const auto r = run("base");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("无法创建临时文件: ", 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), std::string("无法创建临时文件: ").size());
  EXPECT_EQ(mirror_->requests().size(), 1u);
  EXPECT_TRUE(hub_->requests().empty());  // no further attempt, no curl tool
  expect_only_the_failed_event(r.error());
}

TEST_F(WhisperDownloadTest, FailedRenameKeepsThePartialFile) {
  const std::string& body = whisper_body("en-gated");
  mirror_->serve(remote("ggml-base.bin"), Reply::with(200, body));
  testing::write_text_file(download_dir() / "ggml-base.bin" / "occupant", "x");  // a folder in the way
  const auto r = run("base");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("重命名已下载模型失败: ", 0), 0u) << r.error();
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin.part"), body);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_TRUE(handle_->events_named("model-switched").empty());
  EXPECT_EQ(handle_->events().back().payload["status"], "failed");
  EXPECT_EQ(handle_->events().back().payload["error"], r.error());
}

TEST_F(WhisperDownloadTest, BothTurboIdsFetchTheQuantisedFileAndBecomeCurrent) {
  for (const std::string id : {"large-v3-turbo", "turbo"}) {
    fs::remove(download_dir() / "ggml-large-v3-turbo-q5_0.bin");
    mirror_->serve(remote("ggml-large-v3-turbo-q5_0.bin"), Reply::with(200, whisper_body("en-gated")));
    const auto r = run(id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, fmt::format("模型 ggml-large-v3-turbo-q5_0.bin 下载成功并已就绪（{} MB）",
                              whisper_body("en-gated").size() / kMb));
    EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), id);
    EXPECT_EQ(handle_->events_named("model-switched").back().payload["model_id"], id);
  }
}

TEST_F(WhisperDownloadTest, PresentModelSucceedsWithoutAnything) {
  testing::write_text_file(fs::path("models") / "ggml-large-v3-turbo.bin", whisper_body("en-gated"));
  const auto r = run("turbo");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "模型 ggml-large-v3-turbo-q5_0.bin 已存在于本地");
  EXPECT_TRUE(handle_->events().empty());
  EXPECT_TRUE(mirror_->requests().empty());
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "");
}

TEST_F(WhisperDownloadTest, UnknownIdTouchesNothing) {
  const auto r = run("medium");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "未知模型编号: medium");
  EXPECT_FALSE(fs::exists(tmp_.path() / "roaming"));
  EXPECT_TRUE(mirror_->requests().empty());
  expect_only_the_failed_event(r.error(), "medium", 0);
}

TEST_F(WhisperDownloadTest, SecondDownloadOfTheSameFileFailsAtOnce) {
  auto gate = std::make_shared<testing::Gate>();
  Reply held = Reply::with(200, whisper_body("en-gated"));
  held.before_reply = [gate] { gate->wait(); };
  mirror_->serve(remote("ggml-large-v3-turbo-q5_0.bin"), held);
  auto first = std::async(std::launch::async, [this] { return run("turbo"); });
  ASSERT_TRUE(wait_for_requests(*mirror_, remote("ggml-large-v3-turbo-q5_0.bin"), 1));
  // The other turbo id names the same file.
  const auto second = run("large-v3-turbo");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "模型 ggml-large-v3-turbo-q5_0.bin 正在下载中，请稍候");
  gate->open();
  const auto r = first.get();
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(mirror_->requests().size(), 1u);
  // Afterwards the file is present, and the guard is released.
  EXPECT_EQ(*run("large-v3-turbo"), "模型 ggml-large-v3-turbo-q5_0.bin 已存在于本地");
  EXPECT_TRUE(SPEECH_DOWNLOADS.lock()->empty());
}

// ---- Answers of a hostile hub -------------------------------------------

class HostileHub : public WhisperDownloadTest, public ::testing::WithParamInterface<testing::HostileAnswer> {
 protected:
  void SetUp() override {
    WhisperDownloadTest::SetUp();
    if (IsSkipped()) return;
    plain_ = std::make_unique<testing::HttpsTestServer>(testing::HttpsTestServer::Scheme::Http);
  }
  std::unique_ptr<testing::HttpsTestServer> plain_;
};

// Every source (the client's attempts and the curl tool's) answers the same
// hostile way: nothing is installed, nothing succeeds, the page is told of
// the failure. Then the hub answers properly: the next source's model is
// the one installed.
TEST_P(HostileHub, NothingIsInstalledAndTheNextSourceIsTaken) {
  const std::string& model = whisper_body("en-gated");
  const std::string path = remote("ggml-base.bin");
  const Reply hostile = GetParam().reply(model, plain_->base_url() + path);
  mirror_->serve(path, hostile);
  hub_->serve(path, hostile);
  plain_->serve(path, Reply::with(200, model));
  ::testing::internal::CaptureStderr();
  const auto failed = run("base");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok()) << err;
  EXPECT_EQ(failed.error(), "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
  EXPECT_FALSE(fs::exists(download_dir() / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(download_dir() / "ggml-base.bin.part"));
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "");
  EXPECT_TRUE(restarts_.empty());
  EXPECT_TRUE(handle_->events_named("model-switched").empty());
  const auto events = handle_->events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_NE(e.payload["status"], "completed");
  EXPECT_EQ(events.back().payload["status"], "failed");
  EXPECT_EQ(events.back().payload["error"], failed.error());
  // The client's attempt and the curl tool's, at each source.
  EXPECT_EQ(mirror_->request_count(path), 2u) << err;
  EXPECT_EQ(hub_->request_count(path), 2u) << err;
  EXPECT_EQ(plain_->request_count(path), 0u);  // never left TLS

  hub_->serve(path, Reply::with(200, whisper_body("zh-gated")));
  const auto r = run("base");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), whisper_body("zh-gated"));
  EXPECT_EQ(*CURRENT_ASR_MODEL.lock(), "base");
  EXPECT_EQ(mirror_->request_count(path), 3u);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileHub,
                         ::testing::ValuesIn(testing::hostile_answers(1'300'000)),
                         [](const auto& info) { return info.param.name; });

// The hub's own announcements come on the redirect to its storage; a true
// size and SHA-256 there let the file in, and a git object id (not a
// SHA-256) is no digest at all.
TEST_F(WhisperDownloadTest, TrueAnnouncementsOnTheRedirectAreAccepted) {
  const std::string& model = whisper_body("en-gated");
  for (const std::string& etag : {sha256_of(model), std::string(40, 'a')}) {
    fs::remove(download_dir() / "ggml-base.bin");
    Reply moved;
    moved.redirect_to = mirror_->base_url() + "/storage/ggml-base.bin";
    moved.headers = {{"X-Linked-Size", std::to_string(model.size())}, {"X-Linked-Etag", "\"" + etag + "\""}};
    mirror_->serve(remote("ggml-base.bin"), moved);
    Reply stored = Reply::with(200, model);
    stored.chunked = true;
    mirror_->serve("/storage/ggml-base.bin", stored);
    const auto r = run("base");
    ASSERT_TRUE(r.ok()) << etag << ": " << r.error();
    EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), model);
  }
  // A wrong digest on the redirect is honoured as well.
  fs::remove(download_dir() / "ggml-base.bin");
  Reply lying;
  lying.redirect_to = mirror_->base_url() + "/storage/ggml-base.bin";
  lying.headers = {{"X-Linked-Etag", "\"" + sha256_of("other") + "\""}};
  mirror_->serve(remote("ggml-base.bin"), lying);
  hub_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("zh-gated")));
  ASSERT_TRUE(run("base").ok());
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), whisper_body("zh-gated"));
}

// Headers and then silence: each attempt, the curl tool's included, gives
// up within the low-speed window (shortened here) instead of the time limit
// of the whole exchange.
TEST_F(WhisperDownloadTest, StalledServerFailsWithinTheLowSpeedWindow) {
  set_download_low_speed_window_for_testing(std::chrono::seconds(1));
  Reply stalled = Reply::with(200, whisper_body("en-gated"));
  stalled.stall_after = 0;
  mirror_->serve(remote("ggml-base.bin"), stalled);
  hub_->serve(remote("ggml-base.bin"), stalled);
  auto download = std::async(std::launch::async, [this] { return run("base"); });
  ASSERT_EQ(download.wait_for(std::chrono::seconds(110)), std::future_status::ready);  // not 1,800 s
  const auto r = download.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
  EXPECT_GE(mirror_->requests().size(), 2u);  // the client's attempt and the curl tool's
  EXPECT_GE(hub_->requests().size(), 2u);
  EXPECT_EQ(handle_->events().back().payload["status"], "failed");

  // A stalled mirror hands over to the hub. The window is wider here, so that
  // the hub's answer, on a loaded machine, is not taken for a stall.
  set_download_low_speed_window_for_testing(std::chrono::seconds(5));
  hub_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("zh-gated")));
  ASSERT_TRUE(run("base").ok());
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), whisper_body("zh-gated"));
}

// The page learns where the download stood when it failed.
TEST_F(WhisperDownloadTest, FailureReportsTheProgressAsItStood) {
  const std::string& model = whisper_body("en-gated");
  Reply slow = Reply::with(200, model);
  slow.pieces = {1'000'000, 1'000'000, model.size() - 2'000'000};
  slow.pause = std::chrono::milliseconds(600);
  slow.headers = {{"X-Linked-Etag", "\"" + sha256_of("other") + "\""}};
  mirror_->serve(remote("ggml-base.bin"), slow);
  const auto r = run("base");
  ASSERT_FALSE(r.ok());
  const auto progress = handle_->events_named("model-download-progress");
  ASSERT_GE(progress.size(), 2u);
  auto last = progress[progress.size() - 2].payload;
  ASSERT_EQ(last["status"], "downloading");
  last["status"] = "failed";
  last["error"] = r.error();
  EXPECT_EQ(progress.back().payload.dump(), last.dump());
}

// A link planted at the partial name is replaced, never written through:
// its target outside the models folder stays as it was, whether the
// download fails or succeeds.
TEST_F(WhisperDownloadTest, PlantedPartialLinkIsNotWrittenThrough) {
  const fs::path victim = tmp_.path() / "outside" / "precious.txt";
  testing::write_text_file(victim, "precious");
  fs::create_directories(download_dir());
  fs::create_symlink(victim, download_dir() / "ggml-base.bin.part");
  Reply page = Reply::with(200, html_page(1'300'000));
  page.content_type = "text/html";
  mirror_->serve(remote("ggml-base.bin"), page);
  ASSERT_FALSE(run("base").ok());
  EXPECT_EQ(testing::read_text_file(victim), "precious");

  fs::create_symlink(victim, download_dir() / "ggml-base.bin.part");
  mirror_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("en-gated")));
  ASSERT_TRUE(run("base").ok());
  EXPECT_EQ(testing::read_text_file(victim), "precious");
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), whisper_body("en-gated"));
  EXPECT_FALSE(fs::is_symlink(download_dir() / "ggml-base.bin"));
}

// Another writer's file put at the partial name while the body arrives is
// neither moved into place nor deleted: the attempt fails and the next
// source's model is installed.
TEST_F(WhisperDownloadTest, PartialFileReplacedWhileWrittenIsNotMovedIntoPlace) {
  const std::string& model = whisper_body("en-gated");
  Reply slow = Reply::with(200, model);
  slow.pieces = {1'000'000, model.size() - 1'000'000};
  slow.pause = std::chrono::seconds(3);  // the time the test has to swap the file
  mirror_->serve(remote("ggml-base.bin"), slow);
  hub_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("zh-gated")));
  auto download = std::async(std::launch::async, [this] { return run("base"); });
  const fs::path part = download_dir() / "ggml-base.bin.part";
  const fs::path other = download_dir() / "other-writer";
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; ++i) {
    seen = fs::exists(part);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen);
  testing::write_text_file(other, whisper_body("ja-latin"));  // a model of the same size
  fs::rename(other, part);
  const auto r = download.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), whisper_body("zh-gated"));
  EXPECT_EQ(hub_->requests().size(), 1u);
}

// A user name and password in a source's address reach the server but no
// line of output and no text for the page; a trailing slash adds none to
// the paths.
TEST_F(WhisperDownloadTest, CredentialsAreNeverShownAndTrailingSlashesAreDropped) {
  const std::string mirror = mirror_->base_url();
  ::setenv("VELMIRA_HF_MIRROR", ("https://someone:s3cr3t-pw@" + mirror.substr(8) + "/").c_str(), 1);
  ::setenv("VELMIRA_HF_ORIGIN", (hub_->base_url() + "//").c_str(), 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto r = run("base");  // nothing served: every attempt and the curl tool fail
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(out.find("[model] Trying download from " + mirror + remote("ggml-base.bin") + " (proxy: none)"),
            std::string::npos) << out;
  for (const std::string& text : {out, err, r.error()}) {
    EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  }
  for (const auto& e : handle_->events()) EXPECT_EQ(e.payload.dump().find("s3cr3t-pw"), std::string::npos);
  ASSERT_EQ(mirror_->requests().size(), 2u);  // the client's attempt and the curl tool's
  for (const auto& req : mirror_->requests()) EXPECT_EQ(req.path, remote("ggml-base.bin"));
  for (const auto& req : hub_->requests()) EXPECT_EQ(req.path, remote("ggml-base.bin"));

  mirror_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("en-gated")));
  EXPECT_TRUE(run("base").ok());
}

// A file under the model's name that is not a model is not "present": it is
// moved aside and the model fetched again.
TEST_F(WhisperDownloadTest, FileThatIsNotAModelIsFetchedAgain) {
  fs::create_directories(download_dir());
  ASSERT_EQ(::mkfifo((download_dir() / "ggml-small.bin").c_str(), 0600), 0);
  mirror_->serve(remote("ggml-small.bin"), Reply::with(200, whisper_body("en-gated")));
  ASSERT_TRUE(run("small").ok());
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-small.bin"), whisper_body("en-gated"));
  EXPECT_EQ(mirror_->requests().size(), 1u);
}

TEST_F(WhisperDownloadTest, PageSavedUnderTheModelsNameIsFetchedAgain) {
  testing::write_text_file(download_dir() / "ggml-base.bin", html_page(1'300'000));
  mirror_->serve(remote("ggml-base.bin"), Reply::with(200, whisper_body("en-gated")));
  const auto r = run("base");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(*r, "模型 ggml-base.bin 已存在于本地");
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), whisper_body("en-gated"));
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin.rejected"), html_page(1'300'000));
}

// tinyproxy on 127.0.0.1:<port> for one test, stopped by its pid.
class TinyProxy {
 public:
  TinyProxy(const fs::path& folder, std::uint16_t port) {
    const fs::path conf = folder / "tinyproxy.conf";
    testing::write_text_file(conf, "Port " + std::to_string(port) +
                                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 10\n"
                                       "LogLevel Critical\n");
    std::string c = conf.string();
    char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"), c.data(),
                    nullptr};
    if (::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !running_; ++i) {
      running_ = tcp_probe("127.0.0.1", port, std::chrono::milliseconds(100));
      if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TinyProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

TEST_F(WhisperDownloadTest, EveryProxyCandidateThenTheClientDefault) {
  TinyProxy proxy(tmp_.path(), 7890);
  if (!proxy.running()) GTEST_SKIP() << "tinyproxy is not available";
  // A configured proxy that is not running: left out by the detection, but
  // the client's own default (the `none` candidate) still goes through it.
  ::setenv("https_proxy", "http://127.0.0.1:7897", 1);
  mirror_->serve(remote("ggml-base.bin"), Reply::with(404, "missing"));
  const std::string& body = whisper_body("en-gated");
  hub_->serve(remote("ggml-base.bin"), Reply::with(200, body));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto r = run("base");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error() << err;
  EXPECT_EQ(testing::read_text_file(download_dir() / "ggml-base.bin"), body);
  const std::string mirror_url = mirror_->base_url() + remote("ggml-base.bin");
  const std::string hub_url = hub_->base_url() + remote("ggml-base.bin");
  const std::string tries = "[model] Trying download from " + mirror_url + " (proxy: http://127.0.0.1:7890/)\n" +
                            "[model] Trying download from " + mirror_url + " (proxy: none)\n" +
                            "[model] Trying download from " + hub_url + " (proxy: http://127.0.0.1:7890/)\n";
  EXPECT_NE(out.find(tries), std::string::npos) << out;
  EXPECT_NE(err.find("configured at http://127.0.0.1:7897/ but its port is closed"), std::string::npos) << err;
  EXPECT_NE(err.find("Active local proxy detected at 127.0.0.1:7890"), std::string::npos) << err;
  EXPECT_NE(err.find("[model] Non-success HTTP status: 404"), std::string::npos) << err;
  EXPECT_NE(err.find("[model] HTTP request failed ("), std::string::npos) << err;
  EXPECT_EQ(mirror_->requests().size(), 1u);  // through the proxy; the default attempt never arrived
  EXPECT_EQ(hub_->requests().size(), 1u);
}

}  // namespace
}  // namespace velmira
