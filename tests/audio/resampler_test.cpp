/*
 * Checks resample_linear_to_16k against worked cases. Output length is frames*16000/rate, rounded
 * half away from zero. Each output interpolates linearly at input position i*rate/16000, with the
 * next index clamped to the last sample, and values are clamped to [-1, 1].
 */
#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velmira {
namespace {

// Distinct values per index make a wrong source index visible.
std::vector<float> ramp(std::size_t n, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
  return v;
}

TEST(ResampleLinear, OutputLengthRoundsHalfAwayFromZero) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t out_len;
  };
  // Example: 32000 Hz with 3 frames gives 1.5, which rounds to 2; 48000 Hz with 1 frame gives
  // 0.33, which rounds to 0.
  const std::vector<Case> cases = {
      {48000, 480, 160}, {44100, 441, 160}, {48000, 1, 0},   {32000, 1, 1},   {32000, 3, 2},
      {48000, 5, 2},     {8000, 10, 20},    {22050, 1, 1},   {96000, 6, 1},   {44100, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resample_linear_to_16k(std::vector<float>(c.frames, 0.1f), c.rate).size(), c.out_len)
        << c.rate << " Hz, " << c.frames << " frames";
  }
}

TEST(ResampleLinear, At48kTakesEveryThirdSample) {
  const std::vector<float> in = ramp(480, 0.001f);
  const std::vector<float> out = resample_linear_to_16k(in, 48000);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[3 * i]) << i;
}

TEST(ResampleLinear, At44100InterpolatesInThirtyTwoBits) {
  const std::vector<float> in = ramp(441, 0.002f);
  const std::vector<float> out = resample_linear_to_16k(in, 44100);
  ASSERT_EQ(out.size(), 160u);
  const double ratio = 44100.0 / 16000.0;
  EXPECT_EQ(ratio, 2.75625);
  // Output 1 sits at position 2.75625, so it mixes in[2] and in[3] with weight 0.75625 on in[3].
  const auto frac = static_cast<float>(ratio - 2.0);
  EXPECT_FLOAT_EQ(frac, 0.75625f);
  EXPECT_EQ(out[1], (1.0f - frac) * in[2] + frac * in[3]);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto idx = static_cast<std::size_t>(std::floor(pos));
    const auto f = static_cast<float>(pos - static_cast<double>(idx));
    // Exact equality relies on repeating the double position and the float weight arithmetic.
    ASSERT_EQ(out[i], (1.0f - f) * in[idx] + f * in[std::min(idx + 1, in.size() - 1)]) << i;
  }
}

TEST(ResampleLinear, UpsamplingHoldsTheLastSampleAtTheEnd) {
  const std::vector<float> in = {0.0f, 0.5f, 1.0f};
  // 8 kHz: ratio 0.5, six outputs; the last one interpolates toward itself.
  EXPECT_EQ(resample_linear_to_16k(in, 8000), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
}

TEST(ResampleLinear, OutputIsClamped) {
  const std::vector<float> in = {1.5f, -3.0f, 0.5f, 2.0f};
  // 8 kHz: 1.5, 0.5*1.5 + 0.5*-3 = -0.75, -3, ...
  const std::vector<float> out = resample_linear_to_16k(in, 8000);
  // Position 1.5 gives 0.5*-3 + 0.5*0.5 = -1.25 and position 2.5 gives 1.25; both clamp to the
  // limit.
  EXPECT_EQ(out, (std::vector<float>{1.0f, -0.75f, -1.0f, -1.0f, 0.5f, 1.0f, 1.0f, 1.0f}));
}

TEST(ResampleLinear, AZeroRateGivesNothing) {
  EXPECT_TRUE(resample_linear_to_16k(std::vector<float>(100, 0.1f), 0).empty());
}

}  // namespace
}  // namespace velmira
