#pragma once
// The mixer fed with hours of simulated streams, and a check that takes its
// output apart. Every sample tells which recorded sample it is, also inside
// a sum: a microphone sample is a multiple of 2^-12 (its index modulo 4095,
// plus 1), a loopback sample a multiple of 2^-23 below 2^-12 (its index
// modulo 2047, plus 1), so every sum of the two is exact and can be taken
// apart; with the pattern's clocks that also tells when it was recorded.
// The check counts, per minute of output, the places where one side is
// missing and the samples of a side dropped or repeated, and how far apart
// the two samples of a sum were recorded. Used by the mixer's tests and its
// benchmark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/mixer.hpp"
#include "tests/audio/dsp_test_clock.hpp"
#include "tests/support/stream_arrivals.hpp"

namespace velmira::testing {

inline constexpr std::int64_t kCodes[2] = {4095, 2047};                 // microphone, loopback
inline constexpr float kSteps[2] = {1.0f / 4096.0f, 1.0f / 8388608.0f};  // 2^-12, 2^-23
inline constexpr std::int64_t kPlacesPerMinute = 16000 * 60;

// The coded value of every index, one period per side.
struct Codes {
  Codes() {
    for (int side = 0; side < 2; ++side)
      for (std::int64_t i = 0; i < kCodes[side]; ++i)
        value[side].push_back(static_cast<float>(1 + i) * kSteps[side]);
  }
  std::vector<float> value[2];
};
inline const Codes& codes() {
  static const Codes c;
  return c;
}

inline void fill_block(std::vector<float>& out, int side, std::size_t first, std::size_t n) {
  out.clear();
  const auto& table = codes().value[side];
  std::size_t at = first % table.size();
  while (out.size() < n) {
    const std::size_t take = std::min(n - out.size(), table.size() - at);
    out.insert(out.end(), table.begin() + static_cast<std::ptrdiff_t>(at),
               table.begin() + static_cast<std::ptrdiff_t>(at + take));
    at = 0;
  }
}

// Per minute of output.
struct Minute {
  std::int64_t lone = 0, dropped = 0, repeated = 0;
  double worst_ms = 0;  // how far apart the two samples of a sum were recorded
  std::int64_t faults() const { return lone + dropped + repeated; }
};

// Takes the output apart sample by sample, in order.
class DriftCheck {
 public:
  explicit DriftCheck(const ArrivalPattern& p) : p_(p) {
    for (int side = 0; side < 2; ++side) period_us_[side] = recorded_at_us(p, side, 1.0) - p.start_us[side];
    const auto recorded = static_cast<double>(static_cast<std::int64_t>(p.seconds * kSamplesPerSecond));
    both_from_us_ = static_cast<double>(std::max(p.start_us[0], p.start_us[1]));
    both_to_us_ = std::min(recorded_at_us(p, 0, recorded), recorded_at_us(p, 1, recorded));
  }

  void take(const AudioChunk& chunk) {
    const Codes& c = codes();
    for (std::size_t i = 0; i < chunk.size();) {
      if (place_ == next_minute_at_) {
        end_run();
        minutes_.emplace_back();
        next_minute_at_ += kPlacesPerMinute;
      }
      Minute& m = minutes_.back();
      // Most places: both sides go on by one sample. Along such a run the
      // distance of the two recording moments changes evenly, so its ends
      // hold its extremes.
      if (last_[0] >= 0 && last_[1] >= 0) {
        const std::size_t most = std::min({chunk.size() - i, c.value[0].size() - next_at_[0],
                                           c.value[1].size() - next_at_[1],
                                           static_cast<std::size_t>(next_minute_at_ - place_)});
        const float* mic = c.value[0].data() + next_at_[0];
        const float* loop = c.value[1].data() + next_at_[1];
        std::size_t n = 0;
        while (n < most && chunk[i + n] == mic[n] + loop[n]) ++n;
        if (n > 0) {
          if (!in_run_) m.worst_ms = std::max(m.worst_ms, apart_ms(1));
          in_run_ = true;
          const auto step = static_cast<std::int64_t>(n);
          last_[0] += step;
          last_[1] += step;
          place_ += step;
          last_place_[0] = last_place_[1] = place_ - 1;
          for (int side = 0; side < 2; ++side)
            if ((next_at_[side] += n) == c.value[side].size()) next_at_[side] = 0;
          i += n;
          continue;
        }
      }
      const float x = chunk[i++];
      end_run();
      const auto mic_code = static_cast<std::int64_t>(x / kSteps[0]);  // exact: truncates the loopback part
      const auto loop_code =
          static_cast<std::int64_t>((x - static_cast<float>(mic_code) * kSteps[0]) / kSteps[1]);
      const std::int64_t code[2] = {mic_code, loop_code};
      bool present[2] = {false, false};
      for (int side = 0; side < 2; ++side) {
        if (code[side] <= 0) continue;
        present[side] = true;
        seen(side, code[side] - 1, m);
      }
      if (present[0] && present[1]) {
        m.worst_ms = std::max(m.worst_ms, apart_ms());
      } else if (present[0] || present[1]) {
        const int here = present[0] ? 0 : 1;
        const double t = recorded_us(here, last_[here]);
        if (t >= both_from_us_ && t < both_to_us_) ++m.lone;
      } else {
        ++neither_;
      }
      ++place_;
    }
    end_run();
  }

  const std::vector<Minute>& minutes() const { return minutes_; }
  std::int64_t places() const { return place_; }
  std::int64_t out_of_order() const { return out_of_order_; }
  std::int64_t neither() const { return neither_; }
  std::int64_t repeated(int side) const { return repeated_[side]; }
  std::int64_t dropped(int side) const { return dropped_[side]; }
  double both_ran_s() const { return (both_to_us_ - both_from_us_) / 1e6; }

 private:
  // Counts the last sum of a run of sums.
  void end_run() {
    if (in_run_) minutes_.back().worst_ms = std::max(minutes_.back().worst_ms, apart_ms());
    in_run_ = false;
  }
  double recorded_us(int side, std::int64_t index) const {
    return static_cast<double>(p_.start_us[side]) + static_cast<double>(index) * period_us_[side];
  }
  // How far apart the samples `ahead` past each side's last one were recorded.
  double apart_ms(std::int64_t ahead = 0) const {
    return std::abs(recorded_us(1, last_[1] + ahead) - recorded_us(0, last_[0] + ahead)) / 1000.0;
  }

  // The index with this code nearest to where the side would be had it gone
  // on in real time since its previous sample.
  void seen(int side, std::int64_t code, Minute& m) {
    const std::int64_t codes = kCodes[side];
    const std::int64_t expected = last_[side] < 0 ? 0 : last_[side] + (place_ - last_place_[side]);
    std::int64_t d = (code - expected) % codes;
    if (d < 0) d += codes;
    if (d > codes / 2) d -= codes;
    const std::int64_t index = expected + d;
    if (last_[side] < 0) {
      // The side that starts later (or with the other) begins with its first sample.
      if (p_.start_us[side] >= p_.start_us[1 - side]) add_dropped(side, index, m);
    } else if (index == last_[side]) {
      ++m.repeated;
      ++repeated_[side];
    } else if (index < last_[side]) {
      ++out_of_order_;
    } else if (const double t = recorded_us(side, index); t >= both_from_us_ && t < both_to_us_) {
      add_dropped(side, index - last_[side] - 1, m);
    }
    last_[side] = index;
    last_place_[side] = place_;
    next_at_[side] = static_cast<std::size_t>((index + 1) % codes);
  }
  void add_dropped(int side, std::int64_t n, Minute& m) {
    m.dropped += n;
    dropped_[side] += n;
  }

  ArrivalPattern p_;
  double period_us_[2] = {0, 0};
  double both_from_us_ = 0, both_to_us_ = 0;
  std::int64_t place_ = 0;
  std::int64_t last_[2] = {-1, -1};
  std::int64_t last_place_[2] = {0, 0};
  std::size_t next_at_[2] = {0, 0};  // where the code of each side's next index is in its table
  std::int64_t repeated_[2] = {0, 0}, dropped_[2] = {0, 0};
  std::int64_t out_of_order_ = 0, neither_ = 0;
  std::vector<Minute> minutes_;
  std::int64_t next_minute_at_ = 0;  // the first place of the next minute
  bool in_run_ = false;              // the last place was a sum that went on by one sample
};

struct DriftRun {
  std::vector<Minute> minutes;
  std::int64_t places = 0, out_of_order = 0, neither = 0;
  std::int64_t repeated[2] = {0, 0}, dropped[2] = {0, 0};
  std::int64_t steps_repeated[2] = {0, 0}, steps_dropped[2] = {0, 0};  // as the mixer counts them
  double both_ran_s = 0;
};

// Feeds the whole pattern, the clock following the arrivals.
inline DriftRun feed_drifting(const ArrivalPattern& p) {
  auto [tx, rx] = make_channel<AudioChunk>();
  MicrosecondClock clock;
  constexpr std::int64_t kClockStart = 1'000'000'000'000;  // any steady time
  DriftCheck check(p);
  DriftRun run;
  {
    AudioMixer mixer(std::move(tx), clock);
    ArrivalStream arrivals(p);
    std::vector<float> block;
    for (StreamArrival a; arrivals.next(a);) {
      clock.steady_us = kClockStart + a.at_us;
      fill_block(block, a.side, a.first, a.length);
      mixer.append(a.side == 0 ? MixerSide::Mic : MixerSide::Loopback, block);
      for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) check.take(*r.value);
    }
    auto guard = mixer.state().lock();
    for (int side = 0; side < 2; ++side) {
      const MixerSideState& s = guard->side(side == 0 ? MixerSide::Mic : MixerSide::Loopback);
      run.steps_repeated[side] = s.steps_repeated;
      run.steps_dropped[side] = s.steps_dropped;
    }
  }
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) check.take(*r.value);
  run.minutes = check.minutes();
  run.places = check.places();
  run.out_of_order = check.out_of_order();
  run.neither = check.neither();
  for (int side = 0; side < 2; ++side) {
    run.repeated[side] = check.repeated(side);
    run.dropped[side] = check.dropped(side);
  }
  run.both_ran_s = check.both_ran_s();
  return run;
}

}  // namespace velmira::testing
