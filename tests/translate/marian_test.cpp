// Marian decoding on real ONNX Runtime sessions of the synthetic models.
#include "translate/marian.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/translate/marian_fixtures.hpp"

namespace velmira {
namespace {

using testing::load_fixture;

// One lookup translation: the fixture model's name, the input text and the exact output expected.
struct Case {
  const char* model;
  const char* input;
  const char* output;
};

class LookupTranslation : public ::testing::TestWithParam<Case> {};

// Whatever the number of decoder steps, each translation runs the encoder exactly once, as the
// stats record.
TEST_P(LookupTranslation, GivesTheTableTranslation) {
  const Case c = GetParam();
  auto model = load_fixture(c.model);
  ASSERT_TRUE(model);
  MarianStats stats;
  auto out = marian_translate(*model, c.input, &stats);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, c.output);
  EXPECT_EQ(stats.encoder.runs, 1);
}

// The language fixtures are lookup tables, so outputs are exact. Each input to the special model
// exercises one decoding rule, and eosfirst hello gives empty text.
INSTANTIATE_TEST_SUITE_P(
    Models, LookupTranslation,
    ::testing::Values(Case{"opus-mt-en-fr", "hello world", "bonjour monde"},    // int8
                      Case{"opus-mt-zh-en", "你好世界", "hello world"},          // int8
                      Case{"opus-mt-en-zh", "hello world thanks", "你好世界 谢谢"},
                      Case{"opus-mt-en-de", "hello world", "hallo welt"},       // float
                      Case{"opus-mt-fr-en", "merci", "thanks"},
                      Case{"opus-mt-en-fr", "hello zzz", "bonjour"},            // <unk> is left out
                      // Decoding rules: the lower index wins a tie; the pad
                      // token is masked; penalties divide positive scores and
                      // multiply the others once per earlier occurrence.
                      Case{"special", "tie", "alpha"},
                      Case{"special", "padtop", "gamma"},
                      Case{"special", "pospen pospen pospen pospen", "alpha beta alpha beta"},
                      Case{"special", "negpen negpen negpen negpen", "alpha gamma alpha gamma"},
                      Case{"special", "zeropen zeropen zeropen", "alpha alpha alpha"},
                      Case{"special", "eosfirst hello", ""},
                      // Each model answers "stale" unless it is fed its own
                      // start token first and then every earlier choice; this
                      // one starts from the end token, not from the pad token.
                      Case{"start-from-eos", "hello world thanks", "bonjour monde merci"}));

// One decoder run per chosen token plus the run that picks the end token, which does not appear in
// the output.
TEST(MarianTranslate, RunsTheDecoderOncePerTokenPlusTheEnd) {
  auto model = load_fixture("opus-mt-en-fr");
  MarianStats stats;
  ASSERT_EQ(*marian_translate(*model, "hello world", &stats), "bonjour monde");
  // "hello world </s>": two tokens chosen, then the end token.
  EXPECT_EQ(stats.decoder.runs, 3);
}

// The runaway model keeps choosing alpha, so only the step limit ends decoding. That limit is
// min(2n, 112) + 16 runs, where n counts the input ids including the end token: hello gives n = 2
// and 4 + 16 = 20.
TEST(MarianTranslate, StopsAtTheStepLimit) {
  auto model = load_fixture("runaway");
  struct Limit {
    std::string input;
    int runs;
  };
  std::string long_input;
  // Sixty words plus the end token give n = 61, large enough for the cap of 112 to apply.
  for (int i = 0; i < 60; ++i) long_input += "zzz ";
  // n = 1 ("</s>" alone): min(2, 112) + 16 runs; n = 61: min(122, 112) + 16.
  for (const Limit& l : {Limit{"", 18}, Limit{"hello", 20}, Limit{long_input, 128}}) {
    MarianStats stats;
    auto out = marian_translate(*model, l.input, &stats);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(stats.decoder.runs, l.runs);
    std::string expected;
    // alpha once per decoder run, separated by single spaces.
    for (int i = 0; i < l.runs; ++i) expected += i ? " alpha" : "alpha";
    EXPECT_EQ(*out, expected);  // every token kept, the last one included
  }
}

// Takes the guard and throws while it is held, then swallows the exception. Later lock attempts
// then report the lock as poisoned.
void poison(Guarded<OnnxSession>& lock) {
  try {
    auto g = lock.lock();
    throw std::runtime_error("abort in the middle of a run");
  } catch (const std::runtime_error&) {
  }
}

// Both locks are poisoned, yet empty input to this model encodes to no ids. Decoding therefore
// returns empty text without locking or running either session.
TEST(MarianTranslate, AnEncodingWithoutIdsTakesNoLock) {
  auto model = load_fixture("no-post-processor");
  poison(model->encoder);
  poison(model->decoder);
  MarianStats stats;
  auto out = marian_translate(*model, "", &stats);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "");
  EXPECT_EQ(stats.encoder.runs + stats.decoder.runs, 0);
}

// A poisoned decoder lock fails each call, not only the first. Once the encoder lock is poisoned
// as well, its error is the one reported.
TEST(MarianTranslate, BrokenLocksFailEveryLaterCall) {
  auto model = load_fixture("opus-mt-en-fr");
  poison(model->decoder);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(marian_translate(*model, "hello").error(), "decoder lock poisoned");
  poison(model->encoder);
  EXPECT_EQ(marian_translate(*model, "hello").error(), "encoder lock poisoned");
}

// Each damaged export lacks or mistypes one output, and decoding must fail with that output's own
// message. Passing nullptr shows that stats are optional.
TEST(MarianTranslate, BrokenExportsGiveTheirErrors) {
  struct Broken {
    const char* model;
    const char* error;
  };
  for (const Broken& b : {Broken{"broken-no-hidden", "encoder output missing"},
                          Broken{"broken-no-logits", "decoder logits missing"},
                          Broken{"broken-int-logits", "output is not a float tensor"},
                          Broken{"broken-empty-logits", "bad logits shape"},
                          Broken{"broken-no-present", "missing present.1.decoder.value"},
                          Broken{"broken-no-present-encoder", "missing present.0.encoder.key"}}) {
    auto model = load_fixture(b.model);
    ASSERT_TRUE(model);
    auto out = marian_translate(*model, "pospen pospen", nullptr);
    ASSERT_FALSE(out.ok()) << b.model;
    EXPECT_EQ(out.error(), b.error) << b.model;
  }
}

// Eight threads share one model, alternating two inputs. Each result is checked against its own
// input, so results crossing between concurrent runs would show.
TEST(MarianTranslate, SharesOneModelBetweenThreads) {
  auto model = load_fixture("opus-mt-en-de");
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outputs.size(); ++i)
    threads.emplace_back([&, i] {
      auto out = marian_translate(*model, i % 2 ? "hello world" : "thanks");
      outputs[i] = out.ok() ? *out : out.error();
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], i % 2 ? "hallo welt" : "danke");
}

// The choice rule written the plain way, as the reference for the fast one.
size_t first_strictly_greatest(const std::vector<float>& s) {
  // NaN compares false both ways, so a NaN never replaces the best and, once it is the best, is
  // never replaced.
  size_t best = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] > s[best]) best = i;
  return best;
}

// The sizes cover a single score, short inputs and 65001 scores with a remainder tail. Each case
// is checked against its expected index and against the plain rule.
TEST(GreedyChoice, LowestIndexWinsTiesAndNaNsNeverWin) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    size_t size;
    float fill;
    std::vector<std::pair<size_t, float>> set;
    size_t choice;
  };
  // -0.0f and 0.0f compare equal, so index 7 keeps the tie against index 20.
  const Case cases[] = {
      {"one score", 1, 0.0f, {}, 0},
      {"all equal", 65001, 0.0f, {}, 0},
      {"tie in one block", 64, 0.0f, {{5, 2.0f}, {6, 2.0f}}, 5},
      {"tie across blocks", 65001, 0.0f, {{40000, 3.0f}, {17, 3.0f}, {64999, 3.0f}}, 17},
      {"highest in the tail", 65001, 0.0f, {{65000, 1.0f}}, 65000},
      {"highest in a short tail", 19, 0.0f, {{18, 1.0f}, {3, 0.5f}}, 18},
      {"NaN at 0 is never beaten", 65001, 0.0f, {{0, nan}, {9, inf}}, 0},
      {"NaNs elsewhere never win", 65001, 0.0f, {{1, nan}, {16, nan}, {64990, nan}, {30, 0.5f}}, 30},
      {"only NaNs after 0", 40, nan, {{0, -1.0f}}, 0},
      {"all minus infinity", 65001, -inf, {}, 0},
      {"minus and plus zero tie", 33, -2.0f, {{0, -1.0f}, {7, -0.0f}, {20, 0.0f}}, 7},
      {"infinity beats numbers", 100, 0.0f, {{50, inf}, {60, 1e38f}}, 50},
      {"a NaN after the highest in the same lane", 100, 0.0f, {{5, 4.0f}, {21, nan}, {37, nan}}, 5},
  };
  for (const Case& c : cases) {
    std::vector<float> s(c.size, c.fill);
    for (auto [i, v] : c.set) s[i] = v;
    EXPECT_EQ(greedy_choice(s), c.choice) << c.what;
    EXPECT_EQ(greedy_choice(s), first_strictly_greatest(s)) << c.what;
  }
}

// The fixed seed draws the same scores on every run, so any failure repeats.
TEST(GreedyChoice, AgreesWithThePlainRuleOnRandomScores) {
  std::mt19937 rng(7);
  // Few distinct values give many ties; many distinct values and many NaNs
  // give a single highest score that a NaN behind it must not hide.
  struct Mix {
    int levels;
    int nan_one_in;
  };
  for (const Mix mix : {Mix{3, 16}, Mix{1000, 3}}) {
    std::uniform_int_distribution<int> level(-mix.levels, mix.levels);
    std::uniform_int_distribution<int> odds(1, mix.nan_one_in);
    // Sizes just below, at and just past 16, plus 31, 47, 100 and 65001, vary how much is left
    // over after whole groups of 16.
    for (size_t size : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 47u, 100u, 65001u}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<float> s(size);
        for (float& v : s)
          v = odds(rng) == 1 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(level(rng));
        ASSERT_EQ(greedy_choice(s), first_strictly_greatest(s)) << "size " << size << " round " << round;
      }
    }
  }
}

// The empty encoder cache lists one key and one value per layer, in layer order. Its third
// dimension is zero, so each tensor holds no elements.
TEST(EmptyPastKeyValues, NamesEveryLayerKeyThenValue) {
  auto model = load_fixture("opus-mt-en-fr");
  auto cache = empty_past_key_values(*model, "encoder");
  ASSERT_TRUE(cache.ok()) << cache.error();
  std::vector<std::string> names;
  for (const auto& e : *cache) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"past_key_values.0.encoder.key", "past_key_values.0.encoder.value",
                                             "past_key_values.1.encoder.key", "past_key_values.1.encoder.value"}));
  auto data = extract_f32(cache->front().tensor.value());
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(data->shape, (std::vector<std::int64_t>{1, 2, 0, 4}));
  EXPECT_EQ(data->count, 0u);
}

}  // namespace
}  // namespace velmira
