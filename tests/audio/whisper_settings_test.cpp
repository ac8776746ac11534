/*
 * Checks the helpers that prepare whisper.cpp decoding: how many threads to use, how the token
 * limit and audio context grow with clip length, and which decoding and context parameters get
 * built. Most tests feed explicit inputs from tables and compare each row, so no model or audio is
 * needed. Only one test reads the real environment variable.
 */
#include "audio/whisper_settings.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace velmira {
namespace {

// A value is taken only when it is a whole decimal integer, with at most one leading plus, no
// spaces or other text, and within 32 bits. It is then kept to 1..8. Anything else falls back to
// the processor rule, so "four", " 4" and "3.5" each give 3.
TEST(WhisperThreadCount, ParsesTheVariableAndLimitsIt) {
  struct Case {
    const char* value;
    int expected;  // with 6 processors, which alone would give 3
  };
  const Case cases[] = {
      {"12", 8}, {"8", 8}, {"1", 1}, {"0", 1}, {"-3", 1}, {"+3", 3}, {"5", 5},
      {" 4", 3}, {"4 ", 3}, {"four", 3}, {"", 3}, {"+-3", 3}, {"++3", 3}, {"3.5", 3},
      {"99999999999", 3},  // beyond 32 bits: not a number the rule takes
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_thread_count(std::string(c.value), 6), c.expected) << c.value;
}

TEST(WhisperThreadCount, FollowsTheProcessorCountWithoutTheVariable) {
  // Every row fits half the processor count kept to 2..4: 7 gives 3, 16 gives 8 and is cut to 4,
  // and 0 gives 0 and is raised to 2.
  const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                            {6, 3}, {7, 3}, {8, 4}, {16, 4}, {128, 4}};
  for (const auto& [processors, expected] : cases)
    EXPECT_EQ(whisper_thread_count(std::nullopt, processors), expected) << processors;
}

// The overload without arguments reads VAEL_WHISPER_THREADS itself, so changing the variable
// between calls must change the answer. 7 lies within the 1..8 limit, so it comes back unchanged.
TEST(WhisperThreadCount, IsReadFromTheEnvironmentOnEveryCall) {
  ::setenv("VAEL_WHISPER_THREADS", "7", 1);
  EXPECT_EQ(whisper_thread_count(), 7);
  ::setenv("VAEL_WHISPER_THREADS", "1", 1);
  EXPECT_EQ(whisper_thread_count(), 1);
}

// Samples are at 16 kHz, so 16000 make one second. The token column fits 8 plus 8 per second,
// rounded up and kept to 16..96: 48000 gives 8+24 = 32. The context column fits samples/320 plus
// 64, rounded up to a multiple of 64 and kept to 256..1500: 61441 gives 193+64 = 257, so 320.
TEST(DecodingSizes, TokenLimitAndAudioContextGrowWithTheAudio) {
  struct Case {
    std::size_t samples;
    int tokens;
    int context;
  };
  const Case cases[] = {
      {0, 16, 256},          {3200, 16, 256},       // 0.2 s
      {35200, 26, 256},      // the forced cut, 2.2 s: g = 110, h = 192
      {48000, 32, 256},      // 3 s
      {61440, 39, 256},      // 3.84 s, the longest with 256
      {61441, 39, 320},
      {160000, 88, 576},     // 10 s
      {176000, 96, 640},     // 11 s
      {440000, 96, 1472},    // 27.5 s
      {471040, 96, 1500},    // 29.44 s: h = 1536 >= 1473
      {480000, 96, 1500},    // 30 s
      {4800000, 96, 1500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_limit(c.samples), c.tokens) << c.samples;
    EXPECT_EQ(audio_context(c.samples), c.context) << c.samples;
  }
}

// Only the exact codes "zh" and "cmn" get the prompt. Regional or related codes such as "zh-CN"
// and "yue" get none, and so do detection and the empty code.
TEST(DecodingParams, CarryThePromptOnlyForMandarin) {
  const std::pair<const char*, bool> cases[] = {
      {"zh", true}, {"cmn", true}, {"zh-CN", false}, {"yue", false}, {"auto", false}, {"en", false}, {"", false}};
  for (const auto& [language, prompted] : cases) {
    const std::string lang = language;
    const whisper_full_params p = asr_decoding_params(16000, lang, 2);
    EXPECT_EQ(p.initial_prompt != nullptr, prompted) << language;
    if (prompted) {
      EXPECT_STREQ(p.initial_prompt, INITIAL_PROMPT);
    }
  }
  EXPECT_EQ(std::strlen(INITIAL_PROMPT), 35u * 3u);  // 35 characters, 3 UTF-8 bytes each
}

// Detection is asked for by a null language. Any other code is passed through verbatim, even
// "zh-CN", which the prompt rule does not accept.
TEST(DecodingParams, DetectForAutoOrEmptyAndForceOtherwise) {
  const std::string automatic = "auto", empty, english = "en", unknown = "zh-CN";
  EXPECT_EQ(asr_decoding_params(16000, automatic, 2).language, nullptr);
  EXPECT_EQ(asr_decoding_params(16000, empty, 2).language, nullptr);
  EXPECT_STREQ(asr_decoding_params(16000, english, 2).language, "en");
  EXPECT_STREQ(asr_decoding_params(16000, unknown, 2).language, "zh-CN");
}

// With 160000 samples the limits match the 10 s row of the size table. A zero temperature with a
// zero increment leaves whisper.cpp no higher-temperature retry, so decoding is one greedy pass.
TEST(DecodingParams, GreedySinglePassWithoutContextOrConsoleOutput) {
  const std::string lang = "en";
  const whisper_full_params p = asr_decoding_params(160000, lang, 3);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.n_threads, 3);
  EXPECT_TRUE(p.no_context);
  EXPECT_TRUE(p.no_timestamps);
  EXPECT_TRUE(p.single_segment);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);
  EXPECT_EQ(p.max_tokens, 88);
  EXPECT_EQ(p.audio_ctx, 576);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.temperature_inc, 0.0f);
  EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  // Library defaults kept.
  const whisper_full_params d = asr_default_params();
  EXPECT_EQ(p.detect_language, d.detect_language);
  EXPECT_EQ(p.greedy.best_of, d.greedy.best_of);
  EXPECT_EQ(p.max_initial_ts, d.max_initial_ts);
  EXPECT_EQ(p.length_penalty, d.length_penalty);
}

// The context is built for the CPU only, with DTW token timestamps off and no alignment heads.
TEST(ContextParams, CpuOnlyWithoutFlashAttentionOrDtw) {
  const whisper_context_params p = asr_context_params();
  EXPECT_FALSE(p.use_gpu);
  EXPECT_FALSE(p.flash_attn);  // the library's default is on
  EXPECT_EQ(p.gpu_device, 0);
  EXPECT_FALSE(p.dtw_token_timestamps);
  EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
  EXPECT_EQ(p.dtw_n_top, -1);
  EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
  EXPECT_EQ(p.dtw_mem_size, 134217728u);
}

}  // namespace
}  // namespace velmira
