/*
 * Tests the sample conversions. Int16 samples are scaled by 1/32767, so -32768 lands just below
 * -1. Downmixing averages the channels of each whole frame and clamps the result to [-1, 1].
 * Conversion to 16 kHz mono downmixes first, then keeps frames at the rate ratio, and skips
 * resampling when the rate is already 16 kHz.
 */
#include "audio/mono.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmira {
namespace {

TEST(SamplesFromI16, DividesBy32767) {
  const std::vector<std::int16_t> in = {32767, -32767, 0, -32768, 16384};
  const std::vector<float> out = samples_from_i16(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], -32768.0f / 32767.0f);
  // -32768 has no positive counterpart, so its quotient is about -1.00003: this conversion leaves
  // it unclamped.
  EXPECT_LT(out[3], -1.0f);
  EXPECT_EQ(out[4], 16384.0f / 32767.0f);
}

TEST(DownmixToMono, Cases) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"mono is clamped", {1.5f, -2.0f, 0.25f}, 1, {1.0f, -1.0f, 0.25f}},
      {"zero channels count as mono", {3.0f, -0.5f}, 0, {1.0f, -0.5f}},
      {"stereo frames average their channels", {0.5f, 0.25f, -1.0f, 0.0f}, 2, {0.375f, -0.5f}},
      {"the average is clamped", {2.0f, 2.0f, -3.0f, -1.0f}, 2, {1.0f, -1.0f}},
      {"an incomplete last frame is ignored", {0.2f, 0.4f, 0.9f}, 2, {0.3f}},
      {"three channels", {0.3f, 0.6f, 0.9f, 0.0f, 0.0f, 0.3f}, 3, {(0.3f + 0.6f + 0.9f) / 3.0f, 0.3f / 3.0f}},
      {"fewer samples than channels", {0.5f}, 2, {}},
      {"empty", {}, 2, {}},
  };
  // EXPECT_EQ compares the vectors element by element with exact float equality.
  for (const auto& c : cases) EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.out) << c.what;
}

TEST(ToMono16k, NativeRateSkipsResamplingButStillClamps) {
  const std::vector<float> in = {0.1f, 1.5f, -0.2f};
  EXPECT_EQ(to_mono_16k(in, 16000, 1), (std::vector<float>{0.1f, 1.0f, -0.2f}));
  const std::vector<float> stereo = {0.2f, 0.4f, 1.0f, 0.0f};
  // The frames (0.2, 0.4) and (1.0, 0.0) average to 0.3 and 0.5.
  EXPECT_EQ(to_mono_16k(stereo, 16000, 2), (std::vector<float>{0.3f, 0.5f}));
}

TEST(ToMono16k, Stereo48kBlockGivesEveryThirdFramesAverage) {
  std::vector<float> in(960);
  for (std::size_t f = 0; f < 480; ++f) {
    in[2 * f] = static_cast<float>(f) / 1000.0f;
    in[2 * f + 1] = -static_cast<float>(f) / 4000.0f;
  }
  const std::vector<float> out = to_mono_16k(in, 48000, 2);
  // The 960 stereo samples are 480 frames; 48000 / 16000 = 3, giving 160 outputs.
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t f = 3 * i;
    // Output i is the average of input frame 3i; for example, i = 1 uses frame 3: (0.003 +
    // -0.00075) / 2.
    ASSERT_EQ(out[i], (in[2 * f] + in[2 * f + 1]) / 2.0f) << i;
  }
}

TEST(ToMono16k, ShortAndEmptyBlocks) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t out_len;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 44100, 2, 0},
      {"one frame at 48 kHz rounds 1/3 down", {0.5f, 0.5f}, 48000, 2, 0},
      {"one frame at 32 kHz rounds 1/2 up", {0.5f, 0.5f}, 32000, 2, 1},
      {"a stereo block of 3 samples is one frame", {0.5f, 0.1f, 0.9f}, 16000, 2, 1},
  };
  // Output length is frames times 16000 / rate, rounded half up: one frame gives 1/3 → 0 at 48 kHz
  // and 1/2 → 1 at 32 kHz.
  for (const auto& c : cases) EXPECT_EQ(to_mono_16k(c.in, c.rate, c.channels).size(), c.out_len) << c.what;
}

}  // namespace
}  // namespace velmira
