#include "audio/segmenter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Segmenter, TooLittleSpeechIsDiscardedOnceTheEndSilenceFollows) {
  UtteranceSegmenter seg;
  feed(seg, 19, 160, kSpeech);
  seg.segment_block(block(159, kSpeech));  // 3,199 speech samples
  EXPECT_TRUE(feed(seg, 39, 160, 0.0f).empty());
  EXPECT_FALSE(seg.segment_block(block(159, 0.0f)).has_value());  // 6,399 silence
  EXPECT_TRUE(seg.in_speech());
  EXPECT_FALSE(seg.discarded());
  EXPECT_EQ(seg.buffer().size(), 3199u + 6399u);
  EXPECT_FALSE(seg.segment_block(block(1, 0.0f)).has_value());  // 6,400
  EXPECT_TRUE(seg.discarded());
  // Waiting again, with the end of the silence held as the next lead-in.
  EXPECT_FALSE(seg.in_speech());
  EXPECT_EQ(seg.buffer().size(), UtteranceSegmenter::kPreRollKept);
  EXPECT_TRUE(std::all_of(seg.buffer().begin(), seg.buffer().end(), [](float s) { return s == 0.0f; }));
  EXPECT_EQ(seg.speech_samples(), 0u);
  EXPECT_EQ(seg.silence_samples(), UtteranceSegmenter::kPreRollKept);
  EXPECT_EQ(seg.samples_since_preview(), 0u);
  seg.clear_discarded();
  EXPECT_FALSE(seg.discarded());
  EXPECT_TRUE(feed(seg, 100, 160, 0.0f).empty());
  EXPECT_FALSE(seg.discarded()) << "the silence that follows is no second utterance";
}

TEST(Segmenter, ClicksBetweenShortPausesAreDiscardedAtTheForcedCut) {
  // 160 samples of sound every 6,160: the pauses never end an utterance and
  // the clicks never add up to enough speech.
  UtteranceSegmenter seg;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(seg.segment_block(block(160, kSpeech)).has_value());
    EXPECT_FALSE(seg.segment_block(block(6000, 0.0f)).has_value());
  }
  EXPECT_TRUE(seg.in_speech());
  EXPECT_FALSE(seg.discarded());
  EXPECT_EQ(seg.buffer().size(), 5u * 6160u);
  EXPECT_FALSE(seg.segment_block(block(160, kSpeech)).has_value());
  EXPECT_FALSE(seg.segment_block(block(6000, 0.0f)).has_value());  // 36,960 >= 35,200
  EXPECT_TRUE(seg.discarded());
  EXPECT_FALSE(seg.in_speech());
  EXPECT_TRUE(seg.buffer().empty());
}

// Where the samples of `value` lie in `u`: they must form one run, the
// whole sentence, followed by exactly the closing silence. Returns where
// the run begins.
std::size_t expect_whole_sentence(const std::vector<float>& u, float value, std::size_t sentence) {
  const auto first = std::find(u.begin(), u.end(), value);
  EXPECT_NE(first, u.end());
  const auto begin = static_cast<std::size_t>(first - u.begin());
  EXPECT_EQ(std::count(u.begin(), u.end(), value), static_cast<std::ptrdiff_t>(sentence));
  EXPECT_EQ(u.size(), begin + sentence + 6400u) << "a normal end, not a forced cut";
  if (u.size() == begin + sentence + 6400u) {
    EXPECT_TRUE(std::all_of(first, first + static_cast<std::ptrdiff_t>(sentence), [&](float s) { return s == value; }));
    EXPECT_TRUE(std::all_of(u.end() - 6400, u.end(), [](float s) { return s == 0.0f; }));
  }
  return begin;
}

TEST(Segmenter, AfterAForcedCutTheNextSentenceIsWhole) {
  // In 20 ms blocks: 2.30 s of speech, 1.2 s of silence, 1.0 s of speech,
  // 1.0 s of silence. The forced cut leaves 0.1 s of the first sentence,
  // too little to count; the pause drops it.
  constexpr float kSecond = 0.2f;
  UtteranceSegmenter seg;
  const auto first = feed(seg, 115, 320, kSpeech);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 35200u);
  EXPECT_EQ(seg.speech_samples(), 1600u);
  EXPECT_TRUE(feed(seg, 60, 320, 0.0f).empty());
  EXPECT_TRUE(seg.discarded()) << "the tail is dropped as any short utterance";
  EXPECT_FALSE(seg.in_speech());
  seg.clear_discarded();
  EXPECT_TRUE(feed(seg, 50, 320, kSecond).empty());
  const auto second = feed(seg, 50, 320, 0.0f);
  ASSERT_EQ(second.size(), 1u);
  const std::size_t pre_roll = expect_whole_sentence(second[0], kSecond, 16000);
  EXPECT_GE(pre_roll, UtteranceSegmenter::kPreRollKept);
  EXPECT_LE(pre_roll, UtteranceSegmenter::kSilenceTrimLimit);
  EXPECT_EQ(std::count(second[0].begin(), second[0].end(), kSpeech), 0) << "nothing of the first sentence";
  EXPECT_FALSE(seg.discarded());
  EXPECT_FALSE(seg.in_speech());
}

TEST(Segmenter, AShortNoiseThenSilenceLeavesTheNextSentenceWhole) {
  // A knock (under 0.2 s) after some quiet, a pause, then 1 s of speech and
  // 1 s of silence, in 20 ms blocks. A pause of at least the end silence
  // drops the knock; a shorter one keeps it inside the utterance, as any
  // pause within speech.
  constexpr float kKnock = 0.3f;
  struct Case {
    int knock_blocks;
    int pause_blocks;
    bool dropped;
    std::size_t before_sentence;  // samples of the utterance before the sentence
  };
  // After a drop the last 2,400 samples of the pause stay as the lead-in,
  // and further silence is trimmed as usual: 30 more blocks (9,600) bring it
  // past 8,000 after 18, back to 2,400, and 12 more follow.
  for (const Case c : {Case{1, 20, true, 2400}, Case{9, 20, true, 2400}, Case{9, 50, true, 6240},
                       Case{1, 19, false, 9600}, Case{9, 19, false, 12160}}) {
    SCOPED_TRACE(::testing::Message() << c.knock_blocks << " knock blocks, " << c.pause_blocks << " pause blocks");
    UtteranceSegmenter seg;
    EXPECT_TRUE(feed(seg, 10, 320, 0.0f).empty());
    EXPECT_TRUE(feed(seg, c.knock_blocks, 320, kKnock).empty());
    EXPECT_TRUE(feed(seg, c.pause_blocks, 320, 0.0f).empty());
    EXPECT_EQ(seg.discarded(), c.dropped);
    EXPECT_EQ(seg.in_speech(), !c.dropped);
    seg.clear_discarded();
    EXPECT_TRUE(feed(seg, 50, 320, kSpeech).empty());
    const auto u = feed(seg, 50, 320, 0.0f);
    ASSERT_EQ(u.size(), 1u);
    const std::size_t before = expect_whole_sentence(u[0], kSpeech, 16000);
    const auto knock = static_cast<std::size_t>(std::count(u[0].begin(), u[0].end(), kKnock));
    EXPECT_EQ(before, c.before_sentence);
    EXPECT_EQ(knock, c.dropped ? 0u : static_cast<std::size_t>(c.knock_blocks) * 320u);
    EXPECT_FALSE(seg.discarded());
  }
}

TEST(Segmenter, ASentenceRightAfterADiscardKeepsItsLeadInAndSoftStart) {
  // A knock, the pause that drops it, then at once a soft start (below the
  // speech level: a breath, a first consonant) and the sentence. The
  // utterance begins with the pause's last 2,400 samples, each of them as
  // recorded, then the soft start.
  constexpr float kKnock = 0.3f, kSoft = 0.002f;
  UtteranceSegmenter seg;
  feed(seg, 5, 320, kKnock);
  std::vector<float> pause(6400);
  for (std::size_t i = 0; i < pause.size(); ++i) pause[i] = static_cast<float>(i + 1) * 1e-7f;  // each sample its own
  EXPECT_FALSE(seg.segment_block(pause).has_value());
  ASSERT_TRUE(seg.discarded());
  seg.clear_discarded();
  EXPECT_TRUE(feed(seg, 3, 320, kSoft).empty());
  EXPECT_FALSE(seg.in_speech());
  EXPECT_TRUE(feed(seg, 50, 320, kSpeech).empty());
  const auto u = feed(seg, 50, 320, 0.0f);
  ASSERT_EQ(u.size(), 1u);
  const std::size_t before = expect_whole_sentence(u[0], kSpeech, 16000);
  ASSERT_EQ(before, 2400u + 960u);
  EXPECT_TRUE(std::equal(u[0].begin(), u[0].begin() + 2400, pause.end() - 2400));
  EXPECT_TRUE(std::all_of(u[0].begin() + 2400, u[0].begin() + 3360, [&](float s) { return s == kSoft; }));
  EXPECT_EQ(std::count(u[0].begin(), u[0].end(), kKnock), 0);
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

TEST(Segmenter, WithoutAnEndSilenceSpeechEndsAsSoonAsItIsEnough) {
  // No silence is needed, so a speech block that is not yet enough is no
  // short run to drop: the next one completes the utterance.
  SegmenterConfig config;
  config.min_speech_samples = 320;
  config.end_silence_samples = 0;
  UtteranceSegmenter seg(config);
  EXPECT_FALSE(seg.segment_block(block(160, kSpeech)).has_value());
  EXPECT_FALSE(seg.discarded());
  EXPECT_TRUE(seg.in_speech());
  const auto u = seg.segment_block(block(160, kSpeech));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->size(), 320u);
}

}  // namespace
}  // namespace velmira
