// The mixer over simulated hours while the two devices' clocks run apart, as
// two crystals do (tens, at worst a couple of hundred parts per million),
// with the streams starting at different moments and arriving with jitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "audio/mixer.hpp"
#include "tests/audio/mixer_drift_check.hpp"
#include "tests/support/own_log_folder.hpp"
#include "tests/support/stream_arrivals.hpp"

namespace velmira {
namespace {

using testing::kPlacesPerMinute;
using testing::Minute;

struct DriftCase {
  double mic_ppm, loopback_ppm;
  std::int64_t loopback_later_ms;  // negative: the microphone starts later
  std::int64_t jitter_ms;
  double hours;
  std::size_t block = 320;  // 20 ms, handed over in runs of two when late
  int run = 0;              // blocks handed over together; 0: by the jitter
};

std::string case_name(const DriftCase& c) {
  auto ppm = [](double v) { return fmt::format("{}{}", v < 0 ? "minus" : "plus", std::llround(std::abs(v))); };
  return fmt::format("mic_{}_loopback_{}_{}_{}ms_jitter_{}ms_{}h{}", ppm(c.mic_ppm), ppm(c.loopback_ppm),
                     c.loopback_later_ms < 0 ? "mic_later" : "loopback_later", std::abs(c.loopback_later_ms),
                     c.jitter_ms, c.hours, c.run > 0 ? fmt::format("_{}_blocks_of_{}", c.run, c.block) : "");
}

// At most this share of a minute's output is a lone, a dropped or a
// repeated sample; the samples of a sum were recorded at most this far
// apart, and once the first minute is over, at most the settled distance.
constexpr std::int64_t kFaultsPerMinute = kPlacesPerMinute / 1000;
constexpr double kAlignedMs = 20.0;
constexpr double kSettledMs = 5.0;

class MixerDrift : public ::testing::TestWithParam<DriftCase> {
 protected:
  testing::OwnLogFolder log_folder;  // lines about drops stay out of the user's log
};

TEST_P(MixerDrift, BothSidesStayAlignedAndWhole) {
  const DriftCase& c = GetParam();
  testing::ArrivalPattern p;
  p.seconds = c.hours * 3600;
  p.block = c.block;
  p.jitter_us = c.jitter_ms * 1000;
  p.run = c.run > 0 ? c.run : c.jitter_ms > 0 ? 2 : 1;
  p.ppm[0] = c.mic_ppm;
  p.ppm[1] = c.loopback_ppm;
  p.start_us[c.loopback_later_ms >= 0 ? 1 : 0] = std::abs(c.loopback_later_ms) * 1000;
  p.seed = 7;
  const testing::DriftRun run = testing::feed_drifting(p);

  ASSERT_GE(run.minutes.size(), static_cast<std::size_t>(c.hours * 60) - 1);
  // Everything both sides recorded together went out, at the output's rate.
  EXPECT_GE(static_cast<double>(run.places), run.both_ran_s * 16000 * 0.999);
  EXPECT_EQ(run.out_of_order, 0);
  EXPECT_EQ(run.neither, 0);
  std::int64_t worst_faults = 0;
  std::size_t worst_minute = 0;
  double worst_ms = 0, worst_settled_ms = 0;
  const std::size_t full_minutes = run.minutes.size() - 1;  // the last is cut short
  for (std::size_t i = 0; i < full_minutes; ++i) {
    const Minute& m = run.minutes[i];
    if (m.faults() > worst_faults) {
      worst_faults = m.faults();
      worst_minute = i;
    }
    worst_ms = std::max(worst_ms, m.worst_ms);
    if (i > 0) worst_settled_ms = std::max(worst_settled_ms, m.worst_ms);
  }
  const Minute& w = run.minutes[worst_minute];
  EXPECT_LE(worst_faults, kFaultsPerMinute) << "minute " << worst_minute << ": " << w.lone << " lone, " << w.dropped
                                            << " dropped, " << w.repeated << " repeated";
  EXPECT_LE(worst_ms, kAlignedMs);
  EXPECT_LE(worst_settled_ms, kSettledMs);
  // What the check saw repeated is what the mixer says it repeated, and it
  // saw dropped at least the samples the mixer stepped over, but for the
  // few steps in samples still waiting at the end.
  std::int64_t steps = 0;
  for (int side = 0; side < 2; ++side) {
    EXPECT_LE(run.repeated[side], run.steps_repeated[side]) << side;
    EXPECT_LE(run.steps_repeated[side] - run.repeated[side], 8) << side;
    EXPECT_GE(run.dropped[side] + 8, run.steps_dropped[side]) << side;
    steps += run.steps_repeated[side] + run.steps_dropped[side];
  }
  // The steps take up the clocks' difference, and the estimates' wandering
  // adds few.
  const double apart_ppm = std::abs(c.loopback_ppm - c.mic_ppm);
  EXPECT_LE(static_cast<double>(steps), (apart_ppm * 1e-6 * 16000 * 1.05 + 0.2) * p.seconds + 200);
  std::cout << fmt::format("{}: worst minute {} faults ({} lone, {} dropped, {} repeated), {:.2f} ms apart at worst, "
                           "{:.2f} ms once settled; {} steps\n",
                           case_name(c), worst_faults, w.lone, w.dropped, w.repeated, worst_ms, worst_settled_ms,
                           steps);
}

// Every rate with every start offset and jitter for an hour (the start and
// the first drift), and each rate with each jitter for eight hours, the
// offsets taken in turn; then two whose devices both differ from the
// system's clock, the microphone starting later; and two in 10 ms blocks.
std::vector<DriftCase> drift_cases() {
  const double rates[] = {-200.0, -50.0, 0.0, 50.0, 200.0};
  const std::int64_t offsets[] = {0, 700, 2000};
  const std::int64_t jitters[] = {0, 40};
  std::vector<DriftCase> cases;
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t o = 0; o < 3; ++o)
      for (std::size_t j = 0; j < 2; ++j) {
        const bool long_run = (r + j) % 3 == o;
        cases.push_back({0.0, rates[r], offsets[o], jitters[j], long_run ? 8.0 : 1.0});
      }
  cases.push_back({100.0, -100.0, -700, 40, 8.0});
  cases.push_back({-100.0, 100.0, -2000, 40, 8.0});
  // Smaller blocks in longer runs: most blocks come partly late.
  cases.push_back({0.0, 200.0, 700, 40, 1.0, 160, 3});
  cases.push_back({0.0, -200.0, 2000, 40, 1.0, 160, 3});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Clocks, MixerDrift, ::testing::ValuesIn(drift_cases()),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return case_name(info.param); });

}  // namespace
}  // namespace velmira
