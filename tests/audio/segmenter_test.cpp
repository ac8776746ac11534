#include "audio/segmenter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "audio/level.hpp"

namespace velmira {
namespace {

constexpr float kSpeech = 0.1f;  // speech by RMS and by peak

std::vector<float> block(std::size_t n, float value) { return std::vector<float>(n, value); }

// Feeds `count` blocks of `n` samples of `value`; returns the utterances cut.
std::vector<std::vector<float>> feed(UtteranceSegmenter& seg, int count, std::size_t n, float value) {
  std::vector<std::vector<float>> out;
  for (int i = 0; i < count; ++i) {
    if (auto u = seg.segment_block(block(n, value))) out.push_back(std::move(*u));
  }
  return out;
}

TEST(Segmenter, StartsWaitingWithTheConfiguredValues) {
  const UtteranceSegmenter seg;
  EXPECT_FALSE(seg.in_speech());
  EXPECT_FALSE(seg.discarded());
  EXPECT_EQ(seg.min_speech_samples(), 3200u);
  EXPECT_EQ(seg.speech_samples(), 0u);
  EXPECT_EQ(seg.samples_since_preview(), 0u);
  EXPECT_TRUE(seg.buffer().empty());
}

TEST(Segmenter, AnEmptyBlockChangesNothing) {
  UtteranceSegmenter seg;
  feed(seg, 3, 160, kSpeech);
  EXPECT_FALSE(seg.segment_block({}).has_value());
  EXPECT_TRUE(seg.in_speech());
  EXPECT_EQ(seg.speech_samples(), 480u);
  EXPECT_EQ(seg.silence_samples(), 0u);
  EXPECT_EQ(seg.samples_since_preview(), 480u);
  EXPECT_EQ(seg.buffer().size(), 480u);
}

TEST(Segmenter, SpeechClassificationAtTheThresholds) {
  // One sample of value v has RMS exactly v; a lone peak among many zeros
  // has a small RMS.
  std::vector<float> lone_peak(1000, 0.0f);
  struct Case {
    const char* what;
    std::vector<float> block;
    bool speech;
  };
  auto with_peak = [&](float p) {
    auto b = lone_peak;
    b[500] = p;
    return b;
  };
  ASSERT_EQ(rms_level(std::vector<float>{0.004f}), 0.004f);
  ASSERT_LT(rms_level(with_peak(0.02f)), 0.004f);
  const std::vector<Case> cases = {
      {"RMS exactly 0.004", {0.004f}, true},
      {"RMS just below 0.004", {0.00399f}, false},
      {"peak exactly 0.02", with_peak(0.02f), true},
      {"peak exactly -0.02", with_peak(-0.02f), true},
      {"peak just below 0.02", with_peak(0.0199f), false},
      {"NaN samples", {std::numeric_limits<float>::quiet_NaN()}, false},
  };
  for (const auto& c : cases) {
    UtteranceSegmenter seg;
    seg.segment_block(c.block);
    EXPECT_EQ(seg.in_speech(), c.speech) << c.what;
    EXPECT_EQ(seg.speech_samples(), c.speech ? c.block.size() : 0u) << c.what;
  }
}

TEST(Segmenter, EnoughSpeechThenEnoughSilenceEndsTheUtterance) {
  UtteranceSegmenter seg;
  EXPECT_TRUE(feed(seg, 20, 160, kSpeech).empty());  // 3,200 speech samples
  EXPECT_TRUE(feed(seg, 39, 160, 0.0f).empty());     // 6,240 silence
  ASSERT_TRUE(seg.segment_block(block(159, 0.0f)) == std::nullopt);  // 6,399
  EXPECT_EQ(seg.silence_samples(), 6399u);
  auto u = seg.segment_block(block(1, 0.0f));  // 6,400
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->size(), 3200u + 6400u);
  EXPECT_EQ((*u)[3199], kSpeech);
  EXPECT_EQ((*u)[3200], 0.0f);
  EXPECT_FALSE(seg.discarded());
  // Back to waiting with nothing held.
  EXPECT_FALSE(seg.in_speech());
  EXPECT_TRUE(seg.buffer().empty());
  EXPECT_EQ(seg.speech_samples(), 0u);
  EXPECT_EQ(seg.silence_samples(), 0u);
  EXPECT_EQ(seg.samples_since_preview(), 0u);
}

TEST(Segmenter, TooLittleSpeechIsDiscardedAtTheForcedCut) {
  UtteranceSegmenter seg;
  feed(seg, 19, 160, kSpeech);
  seg.segment_block(block(159, kSpeech));  // 3,199 speech samples
  // 3,199 + 200 × 160 = 35,199: one sample short of the forced cut.
  EXPECT_TRUE(feed(seg, 200, 160, 0.0f).empty());
  EXPECT_TRUE(seg.in_speech());
  EXPECT_FALSE(seg.discarded());
  EXPECT_EQ(seg.buffer().size(), 35199u);
  EXPECT_FALSE(seg.segment_block(block(160, 0.0f)).has_value());
  EXPECT_TRUE(seg.discarded());
  EXPECT_FALSE(seg.in_speech());
  EXPECT_TRUE(seg.buffer().empty());
  seg.clear_discarded();
  EXPECT_FALSE(seg.discarded());
}

TEST(Segmenter, ContinuousSpeechIsCutOnTheBlockThatReachesTheLimit) {
  struct Case {
    std::size_t block_len;
    int blocks_before_cut;
    std::size_t cut_len;
  };
  for (const Case c : {Case{160, 219, 35200}, Case{300, 117, 35400}, Case{35200, 0, 35200}, Case{40000, 0, 40000}}) {
    UtteranceSegmenter seg;
    EXPECT_TRUE(feed(seg, c.blocks_before_cut, c.block_len, kSpeech).empty()) << c.block_len;
    auto u = seg.segment_block(block(c.block_len, kSpeech));
    ASSERT_TRUE(u.has_value()) << c.block_len;
    EXPECT_EQ(u->size(), c.cut_len) << c.block_len;
    EXPECT_FALSE(seg.discarded());
  }
}

TEST(Segmenter, ASingleSilentBlockReachingTheLimitIsDiscarded) {
  UtteranceSegmenter seg;
  EXPECT_FALSE(seg.segment_block(block(35200, 0.0f)).has_value());
  EXPECT_TRUE(seg.discarded());
  EXPECT_TRUE(seg.buffer().empty());
}

TEST(Segmenter, EnergyTestOfTheFinishedUtterance) {
  // Speech blocks of 0.005 are speech by RMS alone; over the whole buffer
  // (3,200 speech, 6,400 silence) the RMS is about 0.0029. A lone sample in
  // the silence decides by the utterance's peak.
  struct Case {
    float silence_peak;
    bool accepted;
  };
  for (const Case c : {Case{0.0f, false}, Case{0.0179f, false}, Case{0.018f, true}, Case{-0.018f, true}}) {
    UtteranceSegmenter seg;
    feed(seg, 20, 160, 0.005f);
    std::vector<float> silence(6400, 0.0f);
    silence[100] = c.silence_peak;
    auto u = seg.segment_block(silence);
    std::vector<float> all(3200, 0.005f);
    all.insert(all.end(), silence.begin(), silence.end());
    ASSERT_LT(rms_level(all), 0.003f);
    EXPECT_EQ(u.has_value(), c.accepted) << c.silence_peak;
    EXPECT_EQ(seg.discarded(), !c.accepted) << c.silence_peak;
    EXPECT_TRUE(seg.buffer().empty());
  }
}

TEST(Segmenter, ForcedCutNeedsEnergyToo) {
  // Quiet speech (speech by RMS alone) broken by pauses shorter than the end
  // silence grows until the forced cut; the cut's whole-buffer RMS decides.
  struct Case {
    float speech;
    bool accepted;
  };
  for (const Case c : {Case{0.0041f, false}, Case{0.01f, true}}) {
    UtteranceSegmenter seg;
    feed(seg, 21, 160, c.speech);
    std::optional<std::vector<float>> u;
    int pauses = 0;
    while (!u && !seg.discarded() && pauses < 20) {
      u = seg.segment_block(block(5000, 0.0f));
      ++pauses;
      if (!u && !seg.discarded()) u = seg.segment_block(block(160, c.speech));
    }
    EXPECT_EQ(pauses, 7) << c.speech;
    EXPECT_EQ(u.has_value(), c.accepted) << c.speech;
    EXPECT_EQ(seg.discarded(), !c.accepted) << c.speech;
    if (u) {
      EXPECT_EQ(u->size(), 21u * 160u + 7u * 5000u + 6u * 160u);
    }
  }
}

TEST(Segmenter, SilenceAloneIsTrimmedToThePreRoll) {
  UtteranceSegmenter seg;
  feed(seg, 50, 160, 0.0f);  // 8,000: not yet trimmed
  EXPECT_EQ(seg.buffer().size(), 8000u);
  EXPECT_EQ(seg.silence_samples(), 8000u);
  feed(seg, 1, 160, 0.001f);  // 8,160 > 8,000: keep the last 2,400
  ASSERT_EQ(seg.buffer().size(), 2400u);
  EXPECT_EQ(seg.silence_samples(), 2400u);
  EXPECT_EQ(seg.buffer()[2399], 0.001f);
  EXPECT_EQ(seg.buffer()[2240], 0.001f);
  EXPECT_EQ(seg.buffer()[2239], 0.0f);
  EXPECT_EQ(seg.samples_since_preview(), 8160u);
  feed(seg, 100, 160, 0.0f);
  EXPECT_LE(seg.buffer().size(), 8000u);
  EXPECT_EQ(seg.samples_since_preview(), 8160u + 16000u);
  EXPECT_FALSE(seg.discarded());
}

TEST(Segmenter, UtteranceBeginsWithThePreRollBeforeSpeech) {
  UtteranceSegmenter seg;
  feed(seg, 60, 160, 0.0f);  // trimmed at 8,160 to 2,400, then 9 × 160 more
  ASSERT_EQ(seg.buffer().size(), 2400u + 1440u);
  feed(seg, 20, 160, kSpeech);
  const auto u = feed(seg, 40, 160, 0.0f);
  ASSERT_EQ(u.size(), 1u);
  ASSERT_EQ(u[0].size(), 3840u + 3200u + 6400u);
  EXPECT_EQ(u[0][3839], 0.0f);
  EXPECT_EQ(u[0][3840], kSpeech);
}

TEST(Segmenter, APauseShorterThanTheEndSilenceDoesNotEndTheUtterance) {
  UtteranceSegmenter seg;
  feed(seg, 20, 160, kSpeech);
  EXPECT_TRUE(seg.segment_block(block(6000, 0.0f)) == std::nullopt);
  feed(seg, 1, 160, kSpeech);
  EXPECT_EQ(seg.silence_samples(), 0u);
  EXPECT_EQ(seg.speech_samples(), 3360u);
  EXPECT_TRUE(feed(seg, 39, 160, 0.0f).empty());
  const auto u = feed(seg, 1, 160, 0.0f);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].size(), 3200u + 6000u + 160u + 6400u);
}

TEST(Segmenter, PreviewCounterCountsEveryBlockAndCanBeReset) {
  UtteranceSegmenter seg;
  feed(seg, 10, 160, 0.0f);
  feed(seg, 5, 160, kSpeech);
  EXPECT_EQ(seg.samples_since_preview(), 2400u);
  seg.reset_samples_since_preview();
  EXPECT_EQ(seg.samples_since_preview(), 0u);
  feed(seg, 2, 160, kSpeech);
  EXPECT_EQ(seg.samples_since_preview(), 320u);
  EXPECT_EQ(seg.buffer().size(), 17u * 160u);
}

TEST(Segmenter, HonoursItsConfiguration) {
  SegmenterConfig config;
  config.min_speech_samples = 320;
  config.end_silence_samples = 480;
  config.max_utterance_samples = 100000;
  config.speech_rms_threshold = 0.5f;
  config.speech_peak_threshold = 0.9f;
  UtteranceSegmenter seg(config);
  feed(seg, 2, 160, 0.4f);  // below both thresholds: not speech
  EXPECT_FALSE(seg.in_speech());
  feed(seg, 2, 160, 0.6f);
  EXPECT_EQ(seg.speech_samples(), 320u);
  EXPECT_TRUE(feed(seg, 2, 160, 0.0f).empty());
  const auto u = feed(seg, 1, 160, 0.0f);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].size(), 320u + 320u + 480u);
}

}  // namespace
}  // namespace velmira
