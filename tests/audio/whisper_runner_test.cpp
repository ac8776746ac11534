/*
 * Tests model loading and the recognition run against fixture models: how segments are joined into
 * text, which language a run reports, when the text comes out empty, and how the token limit, the
 * audio context and the thread count shape a run. The helpers turn a failed load or run into a
 * test failure plus a null model or a "<failed>" result, so the remaining expectations still
 * report.
 */
#include "audio/whisper_runner.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "audio/whisper_settings.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

using testing::concat;
using testing::loud;
using testing::quiet;
using testing::silence;
using testing::whisper_fixture;

// Returns null after a failed load; callers assert on the pointer before using it.
std::unique_ptr<WhisperModel> load_fixture(const std::string& name) {
  auto model = WhisperModel::load(whisper_fixture(name));
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error());
  return model.ok() ? std::move(model.value()) : nullptr;
}

// On failure both fields are "<failed>", a value no expectation here matches.
Recognition recognise(WhisperModel& model, const std::vector<float>& samples, const std::string& language) {
  auto result = run_whisper(model, samples, language);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : Recognition{"<failed>", "<failed>"};
}

// Counts white-space-separated words through stream extraction: "Hello world" gives 2.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// One thread per run: the tests run side by side, and the library's
// spinning thread pool slows down badly on a machine with more threads than
// cores.
class RunWhisper : public ::testing::Test {
 protected:
  // Runs before each test body and overwrites any inherited value, since the last argument is 1.
  void SetUp() override { ::setenv("VAEL_WHISPER_THREADS", "1", 1); }
};

// A space joins two pieces only when neither side is CJK; pieces are trimmed, dropped segments
// removed and repetition collapsed, and no segments give empty text.
TEST(JoinSegments, SpacesOnlyBetweenNonCjkPiecesAndDropsFilteredSegments) {
  struct Case {
    std::vector<std::string> segments;
    const char* expected;
  };
  const Case cases[] = {
      {{" Hello", " world "}, "Hello world"},
      {{"你好", "world"}, "你好world"},
      {{"hello", "世界"}, "hello世界"},
      {{"こんにちは", "안녕"}, "こんにちは안녕"},
      {{"[BLANK_AUDIO]", " Hello"}, "Hello"},
      {{"(music)", "Hi there"}, "Hi there"},
      {{"...", "   ", "ok then"}, "ok then"},
      {{"bad \xff byte", "fine"}, "fine"},          // U+FFFD drops the segment
      {{"Thanks for watching!", "real words"}, "real words"},
      {{"我们说好的好的好的然后走吧"}, "我们说好的然后走吧"},  // repetition collapsed
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_segments(c.segments), c.expected) << c.expected;
}

// The NUL case is built with an explicit length of 3 so the string keeps its embedded NUL rather
// than ending at it.
TEST(WhisperModelLoad, FailsForMissingAndMalformedFiles) {
  testing::TempFolder dir;
  EXPECT_FALSE(WhisperModel::load(dir.path() / "absent.bin").ok());
  testing::write_file(dir.path() / "garbage.bin", std::string(2000000, 'x'));
  EXPECT_FALSE(WhisperModel::load(dir.path() / "garbage.bin").ok());
  EXPECT_FALSE(WhisperModel::load(std::string("a\0b", 3)).ok());
}

TEST_F(RunWhisper, AutomaticRunReportsTheDetectedLanguage) {
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  const Recognition r = recognise(*model, concat({silence(4000), loud(16000)}), "auto");
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.language, "en");
}

// The text comes from the audio, but the reported language is the request itself, "zh-CN" and the
// empty string included.
TEST_F(RunWhisper, ForcedRunReportsTheForcedLanguageText) {
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  // An empty text detects like "auto" but reports itself.
  for (const char* forced : {"fr", "zh", "zh-CN", ""}) {
    const Recognition r = recognise(*model, loud(16000), forced);
    EXPECT_EQ(r.text, "Hello world") << forced;
    EXPECT_EQ(r.language, forced);
  }
}

// Quiet audio between silences yields empty text, and even "auto" is reported as asked rather than
// detected.
TEST_F(RunWhisper, QuietAudioGivesEmptyTextInTheAskedLanguage) {
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  for (const char* language : {"auto", "de", ""}) {
    const Recognition r = recognise(*model, concat({silence(4000), quiet(16000), silence(6400)}), language);
    EXPECT_EQ(r.text, "") << language;
    EXPECT_EQ(r.language, language);
  }
}

// The same phrase at gain 0.02 keeps its length but must give no text.
TEST_F(RunWhisper, SpokenWordsAreRecognisedAndFaintSpeechIsNot) {
  testing::TempFolder dir;
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  const auto speech = testing::spoken("hello there, this is a test", dir.path());
  ASSERT_GT(speech.size(), 16000u);
  EXPECT_EQ(recognise(*model, speech, "auto").text, "Hello world");
  const auto faint = testing::spoken("hello there, this is a test", dir.path(), 0.02);
  ASSERT_EQ(faint.size(), speech.size());
  EXPECT_EQ(recognise(*model, faint, "auto").text, "");
}

// An empty sample vector returns success with empty text and the requested language.
TEST_F(RunWhisper, NoSamplesGiveEmptyTextWithoutRunning) {
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  const Recognition r = recognise(*model, {}, "ja");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.language, "ja");
}

// In automatic mode the script of the text overrides detection: Han gives "zh", Cyrillic gives
// "ru" though "en" was detected, and Latin text leaves the detected "ja".
TEST_F(RunWhisper, ScriptOfTheTextDecidesTheAutomaticLanguage) {
  struct Case {
    const char* fixture;
    const char* text;
    const char* language;
  };
  const Case cases[] = {
      {"zh-gated", "你好世界", "zh"},
      {"ru-text", "Привет мир", "ru"},  // detected "en", written in Cyrillic
      {"ja-latin", "Hello world", "ja"},  // no script rule applies: detected
  };
  for (const auto& c : cases) {
    auto model = load_fixture(c.fixture);
    ASSERT_TRUE(model);
    const Recognition r = recognise(*model, loud(16000), "auto");
    EXPECT_EQ(r.text, c.text) << c.fixture;
    EXPECT_EQ(r.language, c.language) << c.fixture;
  }
}

// The credits fixture's whole text is rejected, so the run succeeds with empty text in either
// mode.
TEST_F(RunWhisper, RejectedWholeTextBecomesEmpty) {
  auto model = load_fixture("credits");
  ASSERT_TRUE(model);
  for (const char* language : {"auto", "en"}) {
    const Recognition r = recognise(*model, loud(16000), language);
    EXPECT_EQ(r.text, "") << language;
    EXPECT_EQ(r.language, language);
  }
}

// An embedded NUL in the language must produce an error result.
TEST_F(RunWhisper, LanguageWithNulIsAnErrorNotACrash) {
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  EXPECT_FALSE(run_whisper(*model, loud(16000), std::string("e\0n", 3)).ok());
}

TEST_F(RunWhisper, TokenLimitFollowsTheLengthOfTheAudio) {
  // The model would say 50 words; the library stops after the step that
  // reaches the limit, so a run yields limit + 1 of them.
  auto model = load_fixture("long");
  ASSERT_TRUE(model);
  for (std::size_t samples : {16000u, 48000u}) {
    const Recognition r = recognise(*model, loud(samples), "en");
    // Both lengths are checked so the limit is shown to grow with the audio rather than stay
    // fixed.
    EXPECT_EQ(word_count(r.text), static_cast<std::size_t>(token_limit(samples) + 1)) << samples;
  }
}

TEST_F(RunWhisper, AudioContextCoversTheWholeUtterance) {
  // Loud only in the last half second of 10 s: a fixed context of 256
  // positions (5.12 s) would never see it.
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  const Recognition r = recognise(*model, concat({silence(152000), loud(8000)}), "en");
  EXPECT_EQ(r.text, "Hello world");
  // The loud half second is placed at each end in turn, so the context must reach both.
  const Recognition quiet_end = recognise(*model, concat({loud(8000), silence(152000)}), "en");
  EXPECT_EQ(quiet_end.text, "Hello world");
}

// The variable is changed between runs, and the count read back must match before the result is
// compared.
TEST_F(RunWhisper, SameResultWithAnyThreadCount) {
  auto model = load_fixture("en-gated");
  ASSERT_TRUE(model);
  for (const char* threads : {"1", "4"}) {
    ::setenv("VAEL_WHISPER_THREADS", threads, 1);
    ASSERT_EQ(whisper_thread_count(), std::atoi(threads));
    EXPECT_EQ(recognise(*model, loud(24000), "auto").text, "Hello world") << threads;
  }
}

}  // namespace
}  // namespace velmira
