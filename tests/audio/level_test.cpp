/*
 * Tests for turning sample blocks into a level and sending that level as a throttled "mic-volume"
 * event. The pure functions are checked on fixed cases and on random levels, and the emitter runs
 * against a ManualClock and a RecordingAppHandle. The throttle keeps its last emit time in the
 * global LAST_MIC_VOLUME_MS, so each emitter test resets it first.
 */
#include "audio/level.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "audio/mono.hpp"
#include "tests/audio/dsp_test_clock.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace velmira {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(RmsLevel, CasesFromSampleBlocks) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    float expected;
  };
  // The NaN case expects 0 for the whole block, not only for the NaN sample, while an infinite
  // sample pushes the level to the 1.0 ceiling.
  const std::vector<Case> cases = {
      {"empty block", {}, 0.0f},
      {"silence", {0.0f, 0.0f, 0.0f}, 0.0f},
      {"all 2.0 is clamped to 1", {2.0f, 2.0f, 2.0f, 2.0f}, 1.0f},
      {"constant 0.5", {0.5f, -0.5f, 0.5f, -0.5f}, 0.5f},
      {"a NaN sample reads as 0", {0.5f, kNaN}, 0.0f},
      {"an infinite sample is clamped to 1", {0.1f, kInf}, 1.0f},
  };
  // Each case's label is streamed so that a failure names the case.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rms_level(c.samples), c.expected) << c.what;
}

TEST(RmsLevel, SixteenBitBlockCountsEachSampleOver32767) {
  // Two full-scale samples and two zeros give sqrt((1 + 1 + 0 + 0) / 4) = sqrt(0.5).
  const std::vector<std::int16_t> block = {32767, -32767, 0, 0};
  const float level = rms_level(samples_from_i16(block));
  EXPECT_FLOAT_EQ(level, std::sqrt(0.5f));
  EXPECT_NEAR(level, 0.7071f, 1e-4f);
  // -32768 is just below -1, so its level reaches the ceiling.
  EXPECT_EQ(rms_level(samples_from_i16(std::vector<std::int16_t>{-32768})), 1.0f);
}

TEST(RmsLevel, SumsSquaresInThirtyTwoBitsInSampleOrder) {
  // After the loud first sample, each tiny square is below half a 32-bit ulp
  // of the running sum and is lost; a wider or reordered sum would keep them.
  std::vector<float> samples(1001, 1e-4f);
  samples[0] = 1.0f;
  // Each 1e-4 sample squares to 1e-8, below half the 2^-23 ulp of 1.0 (about 6e-8), so the float
  // sum stays at 1.0.
  const float expected = std::sqrt(1.0f / 1001.0f);
  EXPECT_EQ(rms_level(samples), expected);
  double wide = 0.0;
  for (float s : samples) wide += static_cast<double>(s) * s;
  EXPECT_NE(static_cast<float>(std::sqrt(wide / 1001.0)), expected);
}

TEST(PeakMagnitude, LargestAbsoluteValue) {
  EXPECT_EQ(peak_magnitude(std::vector<float>{}), 0.0f);
  EXPECT_EQ(peak_magnitude(std::vector<float>{0.1f, -0.3f, 0.2f}), 0.3f);
  // A NaN is passed over, and the largest finite magnitude wins.
  EXPECT_EQ(peak_magnitude(std::vector<float>{kNaN, 0.25f}), 0.25f);
}

TEST(MicVolumePayload, ShortestTextThatReadsBackAsTheSameFloat) {
  struct Case {
    float level;
    const char* text;
  };
  // Whole values keep a ".0" and tiny ones use a bare exponent, so every text is the shortest form
  // that parses back to the same float.
  const std::vector<Case> cases = {
      {0.1f, "0.1"},   {std::sqrt(0.5f), "0.70710677"}, {1.0f, "1.0"},       {0.0f, "0.0"},
      {0.25f, "0.25"}, {0.5380162f, "0.5380162"},     {1e-5f, "1e-5"},     {1.5e-10f, "1.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(mic_volume_payload(c.level), c.text) << c.level;
  EXPECT_EQ(mic_volume_payload(kNaN), "null");
  EXPECT_EQ(mic_volume_payload(kInf), "null");
}

TEST(MicVolumePayload, EveryLevelReadsBackAsTheSameFloatAndNoShorterTextDoes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) {
    // Odd iterations cover [0, 1), and even ones are scaled by 1e-4 so that small values with
    // exponents are exercised too.
    const float level = dist(rng) * (i % 2 ? 1.0f : 1e-4f);
    const std::string text = mic_volume_payload(level);
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), level) << text;
    // The text must parse as a JSON float, which is why "1.0" keeps its fraction.
    ASSERT_TRUE(nlohmann::json::parse(text).is_number_float()) << text;
    // One significant digit fewer never reads back as the same float.
    const std::string mantissa = text.substr(0, text.find('e'));
    size_t digits = 0;
    bool significant = false;
    // Digits are counted from the first nonzero one, so leading zeros and the point do not count;
    // for "0.70710677" that gives 8.
    for (char c : mantissa) {
      significant = significant || (c >= '1' && c <= '9');
      digits += significant && c >= '0' && c <= '9';
    }
    if (digits > 2) {
      char shorter[40];
      // A precision of digits - 2 in "%e" prints digits - 1 significant digits, for example 7 as
      // "7.071068e-01".
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits) - 2, static_cast<double>(level));
      ASSERT_NE(std::strtof(shorter, nullptr), level) << text << " vs " << shorter;
    }
  }
}

TEST(UnixTimeMs, WallClockInMillisecondsAndZeroBefore1970) {
  testing::ManualClock clock;
  clock.wall_ms = 1234;
  EXPECT_EQ(unix_time_ms(clock), 1234u);
  clock.wall_ms = -5000;
  // A wall time before 1970 reads as 0, not as a wrapped unsigned value.
  EXPECT_EQ(unix_time_ms(clock), 0u);
}

class EmitMicVolume : public ::testing::Test {
 protected:
  // Resets the shared throttle state so that each test starts able to emit.
  EmitMicVolume() { LAST_MIC_VOLUME_MS.store(0); }
  std::size_t events() { return handle.events_named("mic-volume").size(); }
  testing::RecordingAppHandle handle;
  testing::ManualClock clock;
};

TEST_F(EmitMicVolume, BlocksEvery30MsEmitEveryThirdOne) {
  const std::int64_t start = clock.wall_ms;
  std::vector<std::int64_t> emitted_at;
  for (int k = 0; k < 10; ++k) {
    // With blocks 30 ms apart, 30 and 60 ms fall within 80 ms of the last emit, and 90 ms is the
    // first block past it.
    clock.wall_ms = start + 30 * k;
    const std::size_t before = events();
    emit_mic_volume(handle, 0.5f, clock);
    if (events() > before) emitted_at.push_back(30 * k);
  }
  EXPECT_EQ(emitted_at, (std::vector<std::int64_t>{0, 90, 180, 270}));
  EXPECT_EQ(LAST_MIC_VOLUME_MS.load(), static_cast<std::uint64_t>(start + 270));
  const auto all = handle.events_named("mic-volume");
  EXPECT_EQ(all.front().text, "0.5");
}

TEST_F(EmitMicVolume, AClockSetBackWaitsUntilItPassesTheStoredTimeBy80Ms) {
  const std::int64_t t = clock.wall_ms;
  emit_mic_volume(handle, 0.1f, clock);
  ASSERT_EQ(events(), 1u);
  // Earlier times, and times up to 79 ms past the stored time, are all throttled; going back never
  // emits early.
  for (std::int64_t at : {t - 60'000, t - 1, t, t + 79}) {
    clock.wall_ms = at;
    emit_mic_volume(handle, 0.1f, clock);
    EXPECT_EQ(events(), 1u) << "at offset " << at - t;
  }
  clock.wall_ms = t + 80;
  emit_mic_volume(handle, 0.1f, clock);
  EXPECT_EQ(events(), 2u);
}

TEST_F(EmitMicVolume, AFailedEmitIsIgnoredAndStillCountsForTheThrottle) {
  // The handle still records the attempt, but the failed emit updates the stored time, so a second
  // call at the same moment stays throttled.
  handle.emit_error = "no page";
  emit_mic_volume(handle, 0.3f, clock);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(LAST_MIC_VOLUME_MS.load(), static_cast<std::uint64_t>(clock.wall_ms));
  emit_mic_volume(handle, 0.3f, clock);
  EXPECT_EQ(events(), 1u);
}

TEST_F(EmitMicVolume, ANonFiniteLevelIsSentAsNull) {
  emit_mic_volume(handle, kNaN, clock);
  ASSERT_EQ(events(), 1u);
  EXPECT_TRUE(handle.events_named("mic-volume")[0].payload.is_null());
}

}  // namespace
}  // namespace velmira
