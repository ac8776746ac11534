// The dispatcher and its jobs on real models: events, payload key order,
// log and transcript lines, concurrency and draining.
#include "translate/dispatcher.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/process_values.hpp"
#include "core/transcript.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/thread_creation_fails.hpp"
#include "tests/translate/marian_fixtures.hpp"
#include "translate/marian.hpp"
#include "translate/model_cache.hpp"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using testing::ModelTree;
using testing::RecordingAppHandle;

// Aggregate field order is text, source, target, then id, unlike this helper's parameter order.
TranslationRequest request(std::uint64_t id, std::string text, std::string src, std::string tgt) {
  return TranslationRequest{std::move(text), std::move(src), std::move(tgt), id};
}

// Reads the transcript file named for today; a file that does not exist reads as empty, which the
// tests take to mean no line was written.
std::string today_transcript(const std::filesystem::path& dir) {
  std::ifstream in(dir / transcript_file_name(std::chrono::system_clock::now()));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Dispatcher : public ::testing::Test {
 protected:
  // Points the global transcript directory at this test's temporary folder before each test.
  void SetUp() override { TRANSCRIPT_DIR.set(transcripts_.path()); }
  testing::TempFolder transcripts_;
  std::shared_ptr<RecordingAppHandle> page_ = std::make_shared<RecordingAppHandle>();
};

TEST_F(Dispatcher, ATranslationGivesAResultLinesAndATranscriptLine) {
  ModelTree tree({"opus-mt-en-fr"});
  ::testing::internal::CaptureStdout();
  // The text keeps its surrounding spaces; the payload's original must show them unchanged.
  run_translation_job(request(7, " hello world ", "en", "fra_Latn"), page_);
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto events = page_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "translation-result");
  // Compared as dumped text, so the key order, which is not alphabetical here, is checked too.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"id":7,"original":" hello world ","translated":"bonjour monde","src_lang":"en",)"
            R"("tgt_lang":"fra_Latn","is_final":true,"same_lang":false})");
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[translate\] id=7 en->fra_Latn same=false \d+ms: bonjour monde\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[lat\] translate \d+ms same=false\n)"))) << out;
  // regex_match over the whole file: exactly one line with a time stamp, the id, the target code
  // and the translation.
  EXPECT_TRUE(std::regex_match(today_transcript(transcripts_.path()),
                               std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] #7 \u2192 \\(fra_Latn\\) bonjour monde\n")))
      << today_transcript(transcripts_.path());
}

TEST_F(Dispatcher, SameLanguagePassesTheTextThroughUntouched) {
  ::testing::internal::CaptureStdout();
  // en and eng_Latn count as the same language, so the text comes back untouched, trailing newline
  // included.
  run_translation_job(request(3, "  Hello there \n", "en", "eng_Latn"), page_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto events = page_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["translated"], "  Hello there \n");
  EXPECT_EQ(events[0].payload["same_lang"], true);
  EXPECT_NE(out.find("same=true"), std::string::npos);
  // A same-language result writes no transcript line.
  EXPECT_EQ(today_transcript(transcripts_.path()), "");
  EXPECT_EQ(TRANSLATION_MODEL_CACHE.load(), nullptr);  // no model was looked up
}

TEST_F(Dispatcher, AFailureGivesAnErrorEventWithSortedKeys) {
  ModelTree tree({});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Downloads are recorded, not started: this test is about the job's report.
  std::vector<Hop> downloads;
  // A copy of the default services with only start_download replaced.
  TranslationServices services = default_translation_services();
  services.start_download = [&](std::string x, std::string y) { downloads.emplace_back(x, y); };
  run_translation_job(request(5, "hello", "en", "deu_Latn"), page_, services);
  // The download is requested for the two-letter pair en→de, not the deu_Latn code in the request.
  EXPECT_EQ(downloads, (std::vector<Hop>{{"en", "de"}}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto events = page_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "translation-error");
  // The error payload's keys come out sorted, error before id, unlike the result payload.
  EXPECT_EQ(events[0].payload.dump(), R"({"error":"离线翻译模型正在下载，下载完成后自动生效","id":5})");
  EXPECT_NE(out.find("[translate] id=5 FAILED: 离线翻译模型正在下载，下载完成后自动生效"), std::string::npos) << out;
  // A failed job prints no latency line.
  EXPECT_EQ(out.find("[lat]"), std::string::npos);
  EXPECT_NE(err.find("[translate] Translation error: 离线翻译模型正在下载，下载完成后自动生效\n"), std::string::npos) << err;
  EXPECT_EQ(today_transcript(transcripts_.path()), "");
}

TEST_F(Dispatcher, AJobWhoseDownloadCannotStartEndsWithoutAnEvent) {
  ModelTree tree({});
  ::testing::internal::CaptureStderr();
  // Each job holds its own copy of the services; once the last copy is gone
  // every job has ended, whatever order they ran in.
  struct Seen {
    // Set by start_download, so the test can tell that job 1 reached the download.
    std::atomic<bool> tried{false};
    std::promise<void> jobs_gone;
  };
  auto seen = std::make_shared<Seen>();
  // held_by_jobs does not own seen: its deleter fulfils the promise once its last copy, including
  // those inside copied services, is destroyed, and the captured seen keeps the object alive until
  // then.
  std::shared_ptr<Seen> held_by_jobs(seen.get(), [seen](Seen*) { seen->jobs_gone.set_value(); });
  std::future<void> jobs_gone = seen->jobs_gone.get_future();
  TranslationServices services = default_translation_services();
  services.start_download = [held_by_jobs](std::string, std::string) {
    held_by_jobs->tried = true;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  // From here on only the copies held in services keep the promise pending.
  held_by_jobs.reset();
  auto [sender, receiver] = make_channel<TranslationRequest>();
  sender.send(request(1, "hello", "en", "deu_Latn"));
  sender.send(request(2, "same", "en", "eng_Latn"));
  {
    // The moved-out sender is destroyed at the end of this scope, closing the channel so the
    // dispatcher drains both requests and returns.
    auto drop = std::move(sender);
  }
  translation_dispatcher(std::move(receiver), page_, std::move(services));
  // Drops this test's own copy so only copies held by jobs remain.
  services = TranslationServices{};
  ASSERT_EQ(jobs_gone.wait_for(60s), std::future_status::ready);
  // The process goes on: the other job still reports.
  EXPECT_TRUE(seen->tried.load());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The system_error thrown by start_download produces no error event; only job 2, a same-language
  // request, reports.
  EXPECT_TRUE(page_->events_named("translation-error").empty()) << err;
  ASSERT_EQ(page_->events().size(), 1u);
  EXPECT_EQ(page_->events()[0].payload["id"], 2);
}

// The blocking pool's idle threads retire; when no new one can be made for a
// job, that job ends with the run time's error and the dispatcher takes the
// next request.
TEST_F(Dispatcher, AJobWithoutAThreadEndsWithAnErrorAndTheNextOneRuns) {
  auto [sender, receiver] = make_channel<TranslationRequest>();
  // The dispatcher gets its own thread because requests must be sent while thread creation is
  // being made to fail.
  std::thread dispatcher([rx = std::move(receiver), page = page_]() mutable {
    translation_dispatcher(std::move(rx), page);
  });
  ::testing::internal::CaptureStderr();
  bool refused = false;
  {
    testing::ThreadCreationFails failing;  // the pool has no thread yet in this process
    sender.send(request(1, "hello", "en", "eng_Latn"));
    // Waiting inside the scope ensures job 1 meets the failure before thread creation works again.
    refused = page_->wait_for("translation-error", 1, 60s);
  }
  sender.send(request(2, "again", "en", "eng_Latn"));
  const bool taken = page_->wait_for("translation-result", 1, 60s);
  {
    auto drop = std::move(sender);
  }
  dispatcher.join();  // the channel closed: the dispatcher ends by itself
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << err;
  ASSERT_TRUE(taken) << err;
  std::smatch runtime;
  // The run time's message is captured so it can be compared with both the error event and the
  // translate log line.
  ASSERT_TRUE(std::regex_search(err, runtime, std::regex("\\[runtime\\] cannot start a worker thread: ([^\n]+)\n")))
      << err;
  const std::string text = runtime[1];
  const auto errors = page_->events_named("translation-error");
  ASSERT_EQ(errors.size(), 1u);
  // ordered_json compares key order as well, error first.
  EXPECT_EQ(errors[0].payload, (nlohmann::ordered_json{{"error", text}, {"id", 1}}));
  EXPECT_NE(err.find("[translate] Translation error: " + text + "\n"), std::string::npos) << err;
  const auto results = page_->events_named("translation-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["id"], 2);
}

TEST_F(Dispatcher, AFailedEmitIsIgnored) {
  // Emit fails, yet the job must not throw, and the event is still recorded.
  page_->emit_error = "refused";
  run_translation_job(request(1, "x", "en", "en"), page_);
  EXPECT_EQ(page_->events().size(), 1u);
}

TEST_F(Dispatcher, TenJobsRunSideBySideAndMayFinishOutOfOrder) {
  ModelTree tree({"opus-mt-en-fr"});
  // The first job waits until the nine others have reported, so it can only
  // finish if the jobs really run at once.
  auto page = page_;
  TranslationServices services = default_translation_services();
  // Job 1 (text "hello") blocks inside the model until nine results exist, which can only happen
  // if the other nine jobs run while it waits.
  services.run_model = [page](const TranslationModel& m, std::string_view text) -> Result<std::string> {
    if (text == "hello")
      if (!page->wait_for("translation-result", 9, 60s)) return Error{"the other jobs never finished"};
    return marian_translate(m, text);
  };
  auto [sender, receiver] = make_channel<TranslationRequest>();
  for (std::uint64_t id = 1; id <= 10; ++id) sender.send(request(id, id == 1 ? "hello" : "world", "en", "fr"));
  {
    auto drop = std::move(sender);
  }
  // Results may still be arriving when it returns, hence the wait for all ten below.
  translation_dispatcher(std::move(receiver), page_, services);  // returns once drained
  ASSERT_TRUE(page_->wait_for("translation-result", 10, 60s));
  const auto events = page_->events_named("translation-result");
  ASSERT_EQ(events.size(), 10u);
  // Job 1 must have reported last, having waited for the others.
  EXPECT_EQ(events.back().payload["id"], 1);
  EXPECT_EQ(events.back().payload["translated"], "bonjour");
  std::vector<std::uint64_t> ids;
  for (const auto& e : events) {
    ids.push_back(e.payload["id"].get<std::uint64_t>());
    if (ids.back() != 1) EXPECT_EQ(e.payload["translated"], "monde");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // One transcript line per translation, in the order the jobs finished.
  const std::string transcript = today_transcript(transcripts_.path());
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 10);
  EXPECT_NE(transcript.rfind("#1 \u2192 (fr) bonjour\n"), std::string::npos);
  // The transcript's last line is job 1's, matching the event order.
  EXPECT_EQ(transcript.substr(transcript.size() - std::string("#1 \u2192 (fr) bonjour\n").size()),
            "#1 \u2192 (fr) bonjour\n");
}

TEST_F(Dispatcher, HandlesRequestsQueuedBeforeTheRecogniserEnded) {
  ModelTree tree({"opus-mt-en-fr"});
  auto [sender, receiver] = make_channel<TranslationRequest>();
  sender.send(request(1, "hello", "en", "fr"));
  sender.send(request(2, "thanks", "en", "fr"));
  // fr and fra_Latn count as the same language, so "same" passes through untranslated.
  sender.send(request(3, "same", "fr", "fra_Latn"));
  {
    // The channel closes before the dispatcher starts; requests queued earlier must still all be
    // processed.
    auto drop = std::move(sender);
  }
  translation_dispatcher(std::move(receiver), page_);
  ASSERT_TRUE(page_->wait_for("translation-result", 3, 60s));
  std::map<std::uint64_t, std::string> got;
  for (const auto& e : page_->events_named("translation-result"))
    got[e.payload["id"].get<std::uint64_t>()] = e.payload["translated"].get<std::string>();
  EXPECT_EQ(got, (std::map<std::uint64_t, std::string>{{1, "bonjour"}, {2, "merci"}, {3, "same"}}));
}

}  // namespace
}  // namespace velmira
