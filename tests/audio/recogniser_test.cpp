#include "audio/recogniser.hpp"
#include "audio/speech_model_report.hpp"

#include <cstdlib>
#include <regex>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/segmenter.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"
#include "core/transcript.hpp"
#include "platform/folders.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::concat;
using testing::EmittedEvent;
using testing::loud;
using testing::loud_utterance;
using testing::quiet;
using testing::silence;
using testing::utterance;
using Json = nlohmann::ordered_json;

constexpr auto kPatience = 240s;  // how long a test waits for an event before giving up

Json transcription(std::uint64_t id, const std::string& text, const std::string& language, bool is_final) {
  return Json{{"id", id}, {"text", text}, {"language", language}, {"is_final", is_final}};
}

std::vector<Json> payloads(const std::vector<EmittedEvent>& events) {
  std::vector<Json> out;
  for (const auto& e : events) out.push_back(e.payload);
  return out;
}

// A recogniser on its own thread with a model folder, a transcript folder,
// the chunk channel it reads and the request channel it writes.
class RecogniserRun {
 public:
  RecogniserRun() {
    // One thread per run, as the tests run side by side (see the runner's tests).
    ::setenv("VAEL_WHISPER_THREADS", "1", 1);
    // Previews only where a test asks for them: one that slips in when the
    // worker happens to run between blocks would end a wait for finals early.
    ::setenv("VAEL_PREVIEW", "0", 0);
    // As on a user's machine: no APPDATA, the model folder under the XDG
    // data home, which the recogniser searches without a handle.
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", root_.path().c_str(), 1);
    fs::create_directories(model_dir());
    fs::create_directories(root_.path() / "transcripts");
    TRANSCRIPT_DIR.set(root_.path() / "transcripts");
    auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
    auto [request_tx, request_rx] = make_channel<TranslationRequest>();
    chunk_tx_.emplace(std::move(chunk_tx));
    chunk_rx_.emplace(std::move(chunk_rx));
    request_tx_.emplace(std::move(request_tx));
    request_rx_.emplace(std::move(request_rx));
  }
  ~RecogniserRun() { stop(); }

  fs::path model_dir() const { return root_.path() / APP_IDENTIFIER / "models"; }
  // Places a fixture as a speech-model file, complete at once (renamed in).
  void place_model(const std::string& fixture, const std::string& file = "ggml-base.bin") {
    fs::copy_file(testing::whisper_fixture(fixture), model_dir() / (file + ".part"));
    fs::rename(model_dir() / (file + ".part"), model_dir() / file);
  }

  void start() {
    CAPTURE_RUNNING.store(true);
    thread_ = std::thread([this, rx = std::move(*chunk_rx_), tx = std::move(*request_tx_)]() mutable {
      run_recogniser(std::move(rx), std::move(tx), app);
    });
    chunk_rx_.reset();
    request_tx_.reset();
  }
  // Sends samples in 20 ms blocks, as capture does.
  void push(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); i += 320) {
      const auto end = std::min(samples.size(), i + 320);
      chunk_tx_->send(AudioChunk(samples.begin() + static_cast<std::ptrdiff_t>(i),
                                 samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  void close_chunks() { chunk_tx_.reset(); }
  // Waits for the worker to end by itself (flag left set).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void stop() {
    CAPTURE_RUNNING.store(false);
    join();
  }

  std::vector<Json> transcriptions() { return payloads(app->events_named("transcription")); }
  bool wait_transcriptions(std::size_t n) { return app->wait_for("transcription", n, kPatience); }
  // Every request sent so far; call after the worker ended.
  std::vector<TranslationRequest> requests() {
    std::vector<TranslationRequest> out;
    while (auto r = request_rx_->try_recv().value) out.push_back(std::move(*r));
    return out;
  }
  std::string transcript() {
    return testing::read_file(root_.path() / "transcripts" / transcript_file_name(std::chrono::system_clock::now()));
  }

  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();

 private:
  testing::TempFolder root_;
  std::optional<Sender<AudioChunk>> chunk_tx_;
  std::optional<Receiver<AudioChunk>> chunk_rx_;
  std::optional<Sender<TranslationRequest>> request_tx_;
  std::optional<Receiver<TranslationRequest>> request_rx_;
  std::thread thread_;
};

// --- rules without a model ---------------------------------------------

TEST(EffectiveLanguage, TwoAutomaticFinalsLockForEightSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  LanguageLock lock;
  EXPECT_EQ(effective_language(lock, "auto", t0), "auto");
  confirm_language(lock, "en", t0);
  EXPECT_EQ(effective_language(lock, "auto", t0), "auto");  // one final is only a candidate
  confirm_language(lock, "en", t0 + 1s);
  EXPECT_EQ(lock.candidate_count, 2u);
  EXPECT_EQ(effective_language(lock, "auto", t0 + 8999ms), "en");  // 7 whole seconds since the lock
  EXPECT_EQ(effective_language(lock, "auto", t0 - 5s), "en");       // clock earlier than the lock
  confirm_language(lock, "en", t0 + 5s);                              // confirmed: 8 s from now
  EXPECT_EQ(effective_language(lock, "auto", t0 + 12s), "en");
  EXPECT_EQ(effective_language(lock, "auto", t0 + 13s), "auto");  // expired and cleared
  EXPECT_FALSE(lock.candidate);
  EXPECT_EQ(lock.candidate_count, 0u);
}

TEST(EffectiveLanguage, AnotherLanguageReleasesAndARequestClears) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  LanguageLock lock;
  confirm_language(lock, "en", t0);
  confirm_language(lock, "en", t0);
  confirm_language(lock, "ja", t0);
  EXPECT_EQ(lock.candidate, "ja");
  EXPECT_EQ(lock.candidate_count, 1u);
  EXPECT_EQ(effective_language(lock, "auto", t0), "auto");
  confirm_language(lock, "ja", t0);
  EXPECT_EQ(effective_language(lock, "de", t0), "de");
  EXPECT_FALSE(lock.locked);
  EXPECT_FALSE(lock.candidate);
  EXPECT_EQ(effective_language(lock, "", t0), "");  // an empty request is not automatic
}

TEST(LoadAverage, SmoothsFromTheFirstRatio) {
  float average = update_load_average(0.0f, load_ratio(0.6f, 12800));  // 0.6 s for 0.8 s
  EXPECT_FLOAT_EQ(average, 0.75f);
  average = update_load_average(average, 0.1f);
  EXPECT_FLOAT_EQ(average, 0.49f);
  average = update_load_average(average, 0.1f);
  EXPECT_NEAR(average, 0.334f, 1e-6);
  EXPECT_FLOAT_EQ(load_ratio(0.1f, 1600), 0.5f);  // 0.1 s of audio counts as 0.2 s
}

TEST(Previews, OffOnlyForExactlyZero) {
  const std::pair<const char*, bool> cases[] = {{"0", false}, {"00", true}, {"false", true}, {"", true}, {"1", true}};
  for (const auto& [value, on] : cases) {
    ::setenv("VAEL_PREVIEW", value, 1);
    EXPECT_EQ(previews_enabled(), on) << value;
  }
  ::unsetenv("VAEL_PREVIEW");
  EXPECT_TRUE(previews_enabled());
}

TEST(TranslationTarget, ChineseToChineseBecomesEnglish) {
  struct Case {
    std::optional<std::string> target;
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "zh", "eng_Latn"}, {"zho_Hans", "zh", "eng_Latn"}, {"zho_Hant", "zh", "eng_Latn"},
      {"jpn_Jpan", "zh", "jpn_Jpan"},   {std::nullopt, "en", "zho_Hans"}, {"zho_Hant", "en", "zho_Hant"},
      {"eng_Latn", "en", "eng_Latn"},
  };
  for (const auto& c : cases) {
    *TARGET_LANGUAGE.lock() = c.target;
    EXPECT_EQ(translation_target(c.language), c.expected) << c.language << " " << c.target.value_or("unset");
  }
}

TEST(TranslationTarget, PoisonedLockReadsAsSimplifiedChinese) {
  *TARGET_LANGUAGE.lock() = "jpn_Jpan";
  try {
    auto guard = TARGET_LANGUAGE.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(translation_target("en"), "zho_Hans");
}

TEST(CurrentAsrLanguage, CopiesTheValueAndPoisonedReadsAsUnset) {
  EXPECT_EQ(current_asr_language(), std::nullopt);
  *ASR_LANGUAGE.lock() = "ja";
  EXPECT_EQ(current_asr_language(), "ja");
  try {
    auto guard = ASR_LANGUAGE.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(current_asr_language(), std::nullopt);
}

TEST(ResolveSpeechModel, CurrentModelFirstThenTheFixedOrder) {
  RecogniserRun run;
  EXPECT_EQ(resolve_speech_model(), std::nullopt);
  run.place_model("en-gated", "ggml-tiny.bin");
  run.place_model("en-gated", "ggml-small.bin");
  EXPECT_EQ(resolve_speech_model(), run.model_dir() / "ggml-small.bin");  // "base" absent: small before tiny
  *CURRENT_ASR_MODEL.lock() = "tiny";
  EXPECT_EQ(resolve_speech_model(), run.model_dir() / "ggml-tiny.bin");
  *CURRENT_ASR_MODEL.lock() = "medium";  // no such file: the fixed order
  EXPECT_EQ(resolve_speech_model(), run.model_dir() / "ggml-small.bin");
  run.place_model("en-gated", "ggml-base.bin");
  EXPECT_EQ(resolve_speech_model(), run.model_dir() / "ggml-base.bin");
}

// --- the worker with real whisper.cpp ----------------------------------

TEST(Recogniser, FinalsCarryIdsAndBecomeTranscriptLinesAndRequests) {
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(loud_utterance());
  run.push(loud_utterance());
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "Hello world", "en", true), transcription(2, "Hello world", "en", true)}));
  EXPECT_EQ(SAMPLES_TOTAL.load(), 2 * loud_utterance().size());
  const auto requests = run.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].text, "Hello world");
    EXPECT_EQ(requests[i].src_lang, "en");
    EXPECT_EQ(requests[i].tgt_lang, "zho_Hans");
    EXPECT_EQ(requests[i].id, i + 1);
  }
  EXPECT_TRUE(std::regex_match(run.transcript(), std::regex(R"(\[\d\d:\d\d:\d\d\] #1 \(en\) Hello world\n)"
                                                            R"(\[\d\d:\d\d:\d\d\] #2 \(en\) Hello world\n)")))
      << run.transcript();
}

struct TargetCase {
  const char* fixture;
  std::optional<std::string> target;
  const char* language;
  const char* text;
  const char* expected_target;
};
class RecogniserTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RecogniserTarget, RequestCarriesTheTargetRule) {
  const TargetCase& c = GetParam();
  *TARGET_LANGUAGE.lock() = c.target;
  RecogniserRun run;
  run.place_model(c.fixture);
  run.push(loud_utterance());
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.stop();
  const auto requests = run.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, c.text);
  EXPECT_EQ(requests[0].src_lang, c.language);
  EXPECT_EQ(requests[0].tgt_lang, c.expected_target);
}

INSTANTIATE_TEST_SUITE_P(Targets, RecogniserTarget,
                         ::testing::Values(TargetCase{"zh-gated", std::nullopt, "zh", "你好世界", "eng_Latn"},
                                           TargetCase{"zh-gated", "zho_Hant", "zh", "你好世界", "eng_Latn"},
                                           TargetCase{"zh-gated", "jpn_Jpan", "zh", "你好世界", "jpn_Jpan"},
                                           TargetCase{"en-gated", "zho_Hant", "en", "Hello world", "zho_Hant"}),
                         [](const auto& info) {
                           return std::string(info.param.language) + "_to_" + info.param.target.value_or("unset");
                         });

TEST(Recogniser, OfThreeWaitingUtterancesTheOldestIsDropped) {
  RecogniserRun run;
  run.place_model("en-gated");
  for (int i = 0; i < 3; ++i) run.push(loud_utterance());  // all queued before the first pass
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.close_chunks();
  run.join();
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "Hello world", "en", true), transcription(2, "Hello world", "en", true)}));
  EXPECT_EQ(run.requests().size(), 2u);
}

// The lengths of the utterances that the recogniser's segmenter (the
// default settings) cuts from `samples` sent in 20 ms blocks.
std::vector<std::size_t> cut_lengths(const std::vector<float>& samples) {
  UtteranceSegmenter segmenter;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < samples.size(); i += 320) {
    const auto end = std::min(samples.size(), i + 320);
    const std::span<const float> block(samples.data() + i, end - i);
    if (auto cut = segmenter.segment_block(block)) out.push_back(cut->size());
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A dropped utterance is told: one line with its length and the reason, on
// standard error and in the log (the rule itself stays).
TEST(Recogniser, ADroppedUtteranceIsReportedWithItsLength) {
  testing::TempFolder tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);  // a log file of this test's own
  ::unsetenv("XDG_RUNTIME_DIR");
  RecogniserRun run;
  run.place_model("en-gated");
  // The oldest one is longer, so that the line tells which one went.
  const auto audio = concat({utterance(loud(16000)), utterance(loud(8000)), utterance(loud(8000))});
  const auto lengths = cut_lengths(audio);
  ASSERT_EQ(lengths.size(), 3u);
  ASSERT_NE(lengths[0], lengths[1]);
  run.push(audio);  // all queued before the first pass
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.close_chunks();
  run.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = fmt::format(
      "[asr] dropped an utterance of {} samples ({:.1f}s audio): recognition is behind, 2 newer ones wait\n",
      lengths[0], static_cast<float>(lengths[0]) / 16000.0f);
  EXPECT_EQ(count_of(err, line), 1u) << err;
  EXPECT_EQ(count_of(out, line), 1u) << out;
  EXPECT_EQ(count_of(testing::read_file(log_file_path()), line), 1u) << testing::read_file(log_file_path());
  EXPECT_EQ(count_of(out, "dropped"), 1u) << out;
  // The two that stayed are the newer ones.
  EXPECT_EQ(count_of(out, fmt::format("[asr] final chunk {} samples\n", lengths[1])), 1u) << out;
  EXPECT_EQ(count_of(out, fmt::format("[asr] final chunk {} samples\n", lengths[2])), 1u) << out;
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "Hello world", "en", true), transcription(2, "Hello world", "en", true)}));
}

TEST(Recogniser, DiscardedUtteranceGivesAnEmptyFinalAndTheNextId) {
  RecogniserRun run;
  run.place_model("en-gated");
  // One 20 ms block of sound and then silence: too little speech, so the
  // segmenter throws the utterance away once the end silence has passed.
  run.push(concat({loud(320), silence(36000)}));
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(loud_utterance());
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "", "auto", true), transcription(2, "Hello world", "en", true)}));
}

// A knock, a pause of half a second, then a sentence: the knock is dropped
// at the end of the pause (an empty final the page can drop its live line
// by), and the sentence is recognised on its own, with only the rest of the
// pause before its own silence: 1,600 + 3,840 + 16,000 + 6,400 samples.
TEST(Recogniser, AKnockBeforeASentenceGivesAnEmptyFinalThenTheWholeSentence) {
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(concat({loud(320), silence(8000)}));
  ::testing::internal::CaptureStdout();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(concat({silence(3840), loud(16000), silence(8000)}));  // whole 320-sample blocks
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "", "auto", true), transcription(2, "Hello world", "en", true)}));
  EXPECT_EQ(count_of(out, "[asr] final chunk "), 1u) << out;
  EXPECT_EQ(count_of(out, "[asr] final chunk 27840 samples\n"), 1u) << out;
}

// 2.3 s of sound, 1.2 s of silence, 1 s of sound, 1 s of silence: the first
// is cut by force at 35,200 samples, the 0.1 s left of it is dropped in the
// pause (while the first final still waits, so without an event), and the
// second is recognised whole: its pre-roll (2,400 + 14 blocks of 320), the
// second and the closing silence.
TEST(Recogniser, AfterAForcedCutTheNextSentenceIsRecognisedWhole) {
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(concat({loud(36800), silence(19200)}));  // all queued before the first pass
  ::testing::internal::CaptureStdout();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(concat({loud(16000), silence(16000)}));
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "Hello world", "en", true), transcription(2, "Hello world", "en", true)}));
  const std::string first = "[asr] final chunk 35200 samples\n";
  const std::string second = "[asr] final chunk 29280 samples\n";
  EXPECT_EQ(count_of(out, "[asr] final chunk "), 2u) << out;
  ASSERT_EQ(count_of(out, first), 1u) << out;
  ASSERT_EQ(count_of(out, second), 1u) << out;
  EXPECT_LT(out.find(first), out.find(second)) << out;
}

TEST(Recogniser, DiscardWhileAFinalWaitsGivesNoEmptyFinal) {
  RecogniserRun run;
  run.place_model("en-gated");
  // Both come out of the first pass's drain: a finished utterance, then one
  // that the segmenter throws away. The waiting final stands for both.
  run.push(loud_utterance());
  run.push(concat({loud(320), silence(36000)}));
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(loud_utterance());
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  EXPECT_EQ(run.transcriptions(),
            (std::vector<Json>{transcription(1, "Hello world", "en", true), transcription(2, "Hello world", "en", true)}));
}

class RecogniserRejected : public ::testing::TestWithParam<std::pair<std::optional<std::string>, std::string>> {};

TEST_P(RecogniserRejected, NothingRecognisedGivesAnEmptyFinalInTheRunLanguage) {
  const auto& [requested, language] = GetParam();
  *ASR_LANGUAGE.lock() = requested;
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(utterance(quiet(16000)));  // speech to the segmenter, nothing to the model
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.stop();
  EXPECT_EQ(run.transcriptions(), (std::vector<Json>{transcription(1, "", language, true)}));
  EXPECT_TRUE(run.requests().empty());
  EXPECT_EQ(run.transcript(), "");
}

INSTANTIATE_TEST_SUITE_P(Languages, RecogniserRejected,
                         ::testing::Values(std::make_pair(std::optional<std::string>(), std::string("auto")),
                                           std::make_pair(std::optional<std::string>("en"), std::string("en"))),
                         [](const auto& info) { return info.param.second; });

TEST(Recogniser, FailedRunIsLoggedAndGivesAnEmptyAutomaticFinal) {
  *ASR_LANGUAGE.lock() = std::string("e\0n", 3);  // no language the library can be handed
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(loud_utterance());
  ::testing::internal::CaptureStdout();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[asr] Transcription error: "), std::string::npos) << out;
  EXPECT_EQ(run.transcriptions(), (std::vector<Json>{transcription(1, "", "auto", true)}));
  EXPECT_TRUE(run.requests().empty());
}

TEST(Recogniser, PreviewCarriesTheIdOfItsFinal) {
  ::setenv("VAEL_PREVIEW", "1", 1);
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(concat({silence(4000), loud(25600)}));  // an utterance in progress, due for a preview
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(silence(8000));
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  EXPECT_EQ(run.transcriptions(), (std::vector<Json>{transcription(1, "Hello world", "en", false),
                                                     transcription(1, "Hello world", "en", true)}));
  EXPECT_EQ(run.requests().size(), 1u);  // previews are not translated
}

// After a final whose recognition took more than 0.35 of its audio's length,
// a due preview is skipped: only the finals arrive.
TEST(Recogniser, PreviewsWaitWhileRecognitionIsSlowerThanAThirdOfTheAudio) {
  ::setenv("VAEL_PREVIEW", "1", 1);
  RecogniserRun run;
  run.place_model("en-gated-base");
  run.push(utterance(loud(4000)));  // a short final
  ::testing::internal::CaptureStdout();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(concat({silence(4000), loud(25600)}));  // an utterance in progress, due for a preview
  std::this_thread::sleep_for(1s);                  // passes that would run it
  run.push(silence(8000));
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::smatch load;
  ASSERT_TRUE(std::regex_search(out, load, std::regex(R"(load_ratio=(\d+\.\d\d))"))) << out;
  ASSERT_GT(std::stof(load[1]), 0.35f) << "the first final must load the recogniser; " << out;
  EXPECT_EQ(run.transcriptions(), (std::vector<Json>{transcription(1, "Hello world", "en", true),
                                                     transcription(2, "Hello world", "en", true)}));
}

// The worker's lines in order; those about single utterances stay on the
// console, the others also reach the log file.
TEST(Recogniser, LinesOfAPreviewAndAFinal) {
  ::setenv("VAEL_PREVIEW", "1", 1);
  testing::TempFolder tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);  // a log file of this test's own
  ::unsetenv("XDG_RUNTIME_DIR");  // else the log would go to the desktop session's folder
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(concat({silence(4160), loud(25600)}));  // whole 320-sample blocks
  ::testing::internal::CaptureStdout();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.push(silence(8000));  // the buffer reaches the forced cut at 35,200 samples
  ASSERT_TRUE(run.wait_transcriptions(2));
  run.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string model = (run.model_dir() / "ggml-base.bin").string();
  const std::string file_lines = "\\[asr\\] Loading model: " + std::regex_replace(model, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                 "\n\\[asr\\] Whisper model loaded successfully\n"
                                 "\\[asr\\] worker loop started\n"
                                 "\\[asr\\] final chunk 35200 samples\n"
                                 "\\[asr\\] infer \\d+ms for 2\\.2s audio, load_ratio=\\d+\\.\\d\\d\n";
  EXPECT_TRUE(std::regex_match(testing::read_file(log_file_path()), std::regex(file_lines)))
      << testing::read_file(log_file_path());
  const std::string console_lines = "\\[asr\\] Loading model: .*\n\\[asr\\] Whisper model loaded successfully\n"
                                    "\\[asr\\] worker loop started\n"
                                    "\\[asr\\] preview id=1: Hello world\n"
                                    "\\[asr\\] final chunk 35200 samples\n"
                                    "\\[asr\\] infer \\d+ms for 2\\.2s audio, load_ratio=\\d+\\.\\d\\d\n"
                                    "\\[asr\\] Final id=1 \\(en\\): Hello world\n";
  EXPECT_TRUE(std::regex_match(out, std::regex(console_lines))) << out;
}

class RecogniserPreviewSwitch : public ::testing::TestWithParam<std::pair<const char*, std::size_t>> {};

TEST_P(RecogniserPreviewSwitch, VariableDecidesWhetherAPreviewRuns) {
  const auto& [value, previews] = GetParam();
  ::setenv("VAEL_PREVIEW", value, 1);
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(concat({silence(4000), loud(25600)}));
  run.close_chunks();  // the first pass takes everything, looks at the preview and ends
  run.start();
  run.join();
  EXPECT_EQ(run.transcriptions().size(), previews);
}

INSTANTIATE_TEST_SUITE_P(Values, RecogniserPreviewSwitch,
                         ::testing::Values(std::make_pair("0", std::size_t{0}), std::make_pair("00", std::size_t{1}),
                                           std::make_pair("false", std::size_t{1}),
                                           std::make_pair("", std::size_t{1})),
                         [](const auto& info) { return "value_" + std::to_string(info.index); });

TEST(Recogniser, ScriptMismatchUnderALockedLanguageReDetects) {
  // The model detects "ja" but writes Latin letters: the third final runs
  // forced to the locked "ja", its script contradicts it, and the automatic
  // re-run clears the lock, so the cycle starts again.
  RecogniserRun run;
  run.place_model("ja-latin");
  ::testing::internal::CaptureStdout();
  run.start();
  for (std::size_t i = 1; i <= 5; ++i) {
    run.push(loud_utterance());
    ASSERT_TRUE(run.wait_transcriptions(i));
  }
  run.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "[asr] script mismatch under forced ja; re-detecting";
  std::vector<std::size_t> finals_with_mismatch;
  std::size_t final_no = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("[asr] final chunk", 0) == 0) ++final_no;
    if (l == line) finals_with_mismatch.push_back(final_no);
  }
  EXPECT_EQ(finals_with_mismatch, (std::vector<std::size_t>{3, 5})) << out;
  for (const auto& t : run.transcriptions()) EXPECT_EQ(t, transcription(t["id"], "Hello world", "ja", true));
}

TEST(Recogniser, WaitsForAModelFileAndDropsAudioMeanwhile) {
  RecogniserRun run;
  run.start();
  run.push(loud_utterance());
  std::this_thread::sleep_for(1500ms);  // several 500 ms looks for the file
  EXPECT_TRUE(run.app->events().empty());
  run.place_model("en-gated");
  // Give the wait its last drop of queued blocks (a look that came just
  // before the file appeared is followed by one more) before sending more.
  std::this_thread::sleep_for(1500ms);
  run.push(loud_utterance());
  ASSERT_TRUE(run.wait_transcriptions(1));
  // The final comes before the utterance's last blocks of silence are taken;
  // on a busy machine they may still be queued, so let the worker catch up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (SAMPLES_TOTAL.load() < loud_utterance().size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  run.stop();
  EXPECT_EQ(run.transcriptions(), (std::vector<Json>{transcription(1, "Hello world", "en", true)}));
  EXPECT_EQ(SAMPLES_TOTAL.load(), loud_utterance().size());  // the dropped blocks never reached a segmenter
}

TEST(Recogniser, EndsWhenStoppedWhileWaitingForAModel) {
  RecogniserRun run;
  run.start();
  run.stop();  // joins: the wait noticed the cleared flag
  EXPECT_TRUE(run.app->events().empty());
}

TEST(Recogniser, EndsWhenTheChunkChannelCloses) {
  RecogniserRun run;
  run.place_model("en-gated");
  run.push(loud_utterance());
  run.close_chunks();
  run.start();
  run.join();  // returns although CAPTURE_RUNNING is still set
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(run.transcriptions().size(), 1u);
}

TEST(Recogniser, ModelThatCannotLoadIsFatal) {
  RecogniserRun run;
  // Well-formed to the file checks, but one tensor's name is unknown to
  // whisper.cpp, whose load then fails.
  std::string bytes = testing::read_file(testing::whisper_fixture("en-gated"));
  const auto at = bytes.find("decoder.ln.weight");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'x';
  testing::write_file(run.model_dir() / "ggml-base.bin", bytes);
  const std::uint64_t reports = latest_speech_model_report().count;
  ::testing::internal::CaptureStderr();
  run.start();
  run.join();  // ends by itself
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[asr] Error in ASR worker thread: "), std::string::npos) << err;
  EXPECT_TRUE(run.app->events().empty());
  const SpeechModelReport report = latest_speech_model_report();
  EXPECT_EQ(report.count, reports + 1);
  EXPECT_EQ(report.outcome, SpeechLoadOutcome::Failed);
  EXPECT_FALSE(report.error.empty());
}

TEST(Recogniser, ADamagedCurrentModelFileGivesWayToAGoodFallback) {
  *CURRENT_ASR_MODEL.lock() = "small";
  RecogniserRun run;
  const std::string good = testing::read_file(testing::whisper_fixture("en-gated"));
  testing::write_file(run.model_dir() / "ggml-small.bin", good.substr(0, good.size() - 1));  // a cut download
  run.place_model("en-gated", "ggml-tiny.bin");
  EXPECT_EQ(resolve_speech_model(), run.model_dir() / "ggml-tiny.bin");
  const std::uint64_t reports = latest_speech_model_report().count;
  run.push(loud_utterance());
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.stop();
  const SpeechModelReport report = latest_speech_model_report();
  EXPECT_EQ(report.count, reports + 1);
  EXPECT_EQ(report.outcome, SpeechLoadOutcome::Loaded);
  EXPECT_EQ(report.file, run.model_dir() / "ggml-tiny.bin");
  *CURRENT_ASR_MODEL.lock() = "";
}

TEST(Recogniser, FailedEmitIsReportedAndRecognitionGoesOn) {
  RecogniserRun run;
  run.app->emit_error = "window gone";
  run.place_model("en-gated");
  run.push(loud_utterance());
  ::testing::internal::CaptureStderr();
  run.start();
  ASSERT_TRUE(run.wait_transcriptions(1));
  run.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[asr] Failed to emit transcription event: window gone"), std::string::npos) << err;
  EXPECT_EQ(run.requests().size(), 1u);
}

TEST(Recogniser, IdsAreNeverReusedAcrossRecognisers) {
  for (std::uint64_t expected : {1u, 2u}) {
    RecogniserRun run;
    run.place_model("en-gated");
    run.push(loud_utterance());
    run.start();
    ASSERT_TRUE(run.wait_transcriptions(1));
    run.stop();
    EXPECT_EQ(run.transcriptions().at(0)["id"], expected * 2 - 1);  // each recogniser also holds its next id
  }
}

}  // namespace
}  // namespace velmira
