#include "audio/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/level.hpp"
#include "audio/mixer_callbacks.hpp"
#include "core/process_values.hpp"
#include "tests/audio/dsp_test_clock.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/stream_arrivals.hpp"
#include "tests/support/own_log_folder.hpp"

namespace velmira {
namespace {

std::vector<AudioChunk> drain(Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) out.push_back(*r.value);
  return out;
}

std::vector<float> block(std::size_t n, float value) { return std::vector<float>(n, value); }

// Both sides record silence side by side in real time until their places
// are settled; what that sends is drained. From then on both go by their
// sample counts, so a test can hand blocks over at one moment.
void settle(AudioMixer& mixer, testing::ManualClock& clock, Receiver<AudioChunk>& rx) {
  const auto until = clock.wall_ms + (kMixerSettle + kMixerHold).count() + 20;
  while (clock.wall_ms < until) {
    clock.wall_ms += 20;
    mixer.append(MixerSide::Mic, block(320, 0.0f));
    mixer.append(MixerSide::Loopback, block(320, 0.0f));
  }
  drain(rx);
  auto guard = mixer.state().lock();
  ASSERT_TRUE(guard->mic.queue.empty());
  ASSERT_TRUE(guard->loopback.queue.empty());
}

class Mixer : public ::testing::Test {
 protected:
  Mixer() {
    auto [tx, r] = make_channel<AudioChunk>();
    rx = std::make_unique<Receiver<AudioChunk>>(std::move(r));
    mixer = std::make_shared<AudioMixer>(std::move(tx), clock);
  }
  testing::ManualClock clock;  // stands still unless a test moves it
  std::unique_ptr<Receiver<AudioChunk>> rx;
  std::shared_ptr<AudioMixer> mixer;
};

// The other side has no stream (for example no microphone on "auto").
TEST_F(Mixer, OneSideWithoutAPartnerStreamGoesOutIn480SampleChunksUnchanged) {
  for (MixerSide side : {MixerSide::Mic, MixerSide::Loopback}) {
    auto [tx, r] = make_channel<AudioChunk>();
    AudioMixer one(std::move(tx), clock);
    one.without(side == MixerSide::Mic ? MixerSide::Loopback : MixerSide::Mic);
    for (int i = 0; i < 6; ++i) one.append(side, block(160, 1.5f));
    const auto chunks = drain(r);
    ASSERT_EQ(chunks.size(), 2u);
    for (const auto& c : chunks) EXPECT_EQ(c, block(480, 1.5f));
  }
}

// With both streams open a side waits for its partner, however much it
// holds, until the hold has passed; then what waited that long goes alone.
TEST_F(Mixer, ASideWaitsForItsPartnerUntilTheHoldHasPassed) {
  const testing::OwnLogFolder log_folder;
  settle(*mixer, clock, *rx);
  mixer->append(MixerSide::Mic, block(320, 0.5f));
  mixer->append(MixerSide::Loopback, block(320, 0.25f));
  ASSERT_EQ(drain(*rx), std::vector<AudioChunk>{block(320, 0.75f)});
  mixer->append(MixerSide::Mic, block(960, 0.5f));
  clock.wall_ms += 100;
  mixer->append(MixerSide::Mic, block(320, 0.5f));
  clock.wall_ms += kMixerHold.count() - 100 - 1;
  mixer->append(MixerSide::Mic, block(320, 0.5f));
  EXPECT_TRUE(drain(*rx).empty());
  clock.wall_ms += 1;
  mixer->append(MixerSide::Mic, block(320, 0.5f));
  EXPECT_EQ(drain(*rx), std::vector<AudioChunk>{block(960, 0.5f)}) << "only the first block has waited the hold";
  // The partners of what went alone come too late and are dropped; the rest is summed.
  ::testing::internal::CaptureStdout();
  mixer->append(MixerSide::Loopback, block(1000, 0.25f));
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(drain(*rx), std::vector<AudioChunk>{block(40, 0.75f)});
  EXPECT_EQ(lines,
            "[audio] Dropped 960 late loopback samples (60 ms) whose microphone partners had already gone out "
            "alone\n");
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic.queue.size(), 920u);
  EXPECT_TRUE(guard->loopback.queue.empty());
}

// A side whose stream opens after the other has gone out alone for a while
// (its device came back later): from then on the other waits for it again,
// and the two are summed.
TEST_F(Mixer, ASideThatGetsAStreamLaterIsWaitedForAgain) {
  mixer->without(MixerSide::Mic);
  mixer->append(MixerSide::Loopback, block(480, 0.5f));
  ASSERT_EQ(drain(*rx), std::vector<AudioChunk>{block(480, 0.5f)});
  mixer->with(MixerSide::Mic);
  mixer->append(MixerSide::Loopback, block(480, 0.5f));
  EXPECT_TRUE(drain(*rx).empty()) << "the loopback went on alone";
  mixer->append(MixerSide::Mic, block(480, 0.25f));
  EXPECT_EQ(drain(*rx), std::vector<AudioChunk>{block(480, 0.75f)});
}

TEST_F(Mixer, BothSidesInTurnGiveOneMixedChunkPerPair) {
  settle(*mixer, clock, *rx);
  for (int i = 0; i < 4; ++i) {
    mixer->append(MixerSide::Mic, block(160, 0.25f));
    EXPECT_TRUE(drain(*rx).empty());
    mixer->append(MixerSide::Loopback, block(160, 0.5f));
    const auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], block(160, 0.75f));
  }
}

TEST_F(Mixer, SumsAreClampedPerSample) {
  settle(*mixer, clock, *rx);
  mixer->append(MixerSide::Mic, std::vector<float>{0.75f, -0.75f, 1.5f, 0.1f});
  mixer->append(MixerSide::Loopback, std::vector<float>{0.5f, -0.5f, 0.0f});
  const auto chunks = drain(*rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (AudioChunk{1.0f, -1.0f, 1.0f}));
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic.queue, (std::vector<float>{0.1f}));
  EXPECT_TRUE(guard->loopback.queue.empty());
}

TEST_F(Mixer, AnEmptyBlockChangesNothing) {
  mixer->append(MixerSide::Mic, block(200, 0.1f));
  clock.wall_ms += 1000;  // not even what has waited past the hold goes out
  mixer->append(MixerSide::Loopback, {});
  mixer->append(MixerSide::Mic, {});
  EXPECT_TRUE(drain(*rx).empty());
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic.queue.size(), 200u);
  EXPECT_TRUE(guard->loopback.queue.empty());
}

TEST_F(Mixer, TwoStreamThreadsFeedItConcurrently) {
  settle(*mixer, clock, *rx);
  constexpr float kMic = 0.5f, kLoop = 0.001f;
  constexpr int kBlocks = 2000;
  auto feed = [&](MixerSide side, float value) {
    for (int i = 0; i < kBlocks; ++i) mixer->append(side, block(160, value));
  };
  std::thread mic(feed, MixerSide::Mic, kMic);
  std::thread loop(feed, MixerSide::Loopback, kLoop);
  mic.join();
  loop.join();
  std::size_t mic_out = 0, loop_out = 0;
  for (const auto& c : drain(*rx)) {
    if (c[0] != kLoop) mic_out += c.size();
    if (c[0] != kMic) loop_out += c.size();
  }
  auto guard = mixer->state().lock();
  EXPECT_EQ(mic_out + guard->mic.queue.size(), 160u * kBlocks);
  EXPECT_EQ(loop_out + guard->loopback.queue.size(), 160u * kBlocks);
}

TEST_F(Mixer, APoisonedLockDropsLaterBlocks) {
  mixer->append(MixerSide::Mic, block(100, 0.2f));
  EXPECT_THROW(
      {
        auto guard = mixer->state().lock();
        throw std::runtime_error("failed while holding the mixer");
      },
      std::runtime_error);
  ASSERT_TRUE(mixer->state().is_poisoned());
  mixer->append(MixerSide::Mic, block(500, 0.2f));
  mixer->append(MixerSide::Loopback, block(500, 0.2f));
  EXPECT_TRUE(drain(*rx).empty());
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic.queue.size(), 100u);
  EXPECT_TRUE(guard->loopback.queue.empty());
}

TEST_F(Mixer, AGoneReceiverDropsChunksSilently) {
  settle(*mixer, clock, *rx);
  rx.reset();
  mixer->append(MixerSide::Mic, block(480, 0.2f));
  mixer->append(MixerSide::Loopback, block(100, 0.2f));
  clock.wall_ms += kMixerHold.count();
  mixer->append(MixerSide::Loopback, block(100, 0.2f));
  auto guard = mixer->state().lock();
  EXPECT_TRUE(guard->mic.queue.empty());
  EXPECT_TRUE(guard->loopback.queue.empty());
}

// Both streams as a sound server delivers them (runs of blocks, jitter,
// stalls, late starts). Each sample tells which recorded sample it is, also
// inside a sum: a microphone sample is a multiple of 2^-12 (its index
// modulo 4095, plus 1), a loopback sample a multiple of 2^-23 below 2^-12
// (its index modulo 2047, plus 1), so every sum of the two is exact and can
// be taken apart.
constexpr std::int64_t kMicCodes = 4095, kLoopbackCodes = 2047;
constexpr float kMicStep = 1.0f / 4096.0f, kLoopbackStep = 1.0f / 8388608.0f;  // 2^-12, 2^-23

float coded_sample(int side, std::int64_t i) {
  return side == 0 ? static_cast<float>(1 + i % kMicCodes) * kMicStep
                   : static_cast<float>(1 + i % kLoopbackCodes) * kLoopbackStep;
}

std::vector<float> coded(int side, std::size_t first, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = coded_sample(side, static_cast<std::int64_t>(first + k));
  return out;
}

// One output place taken apart: the indices of the samples summed there
// (-1: that side is missing).
struct Place {
  std::int64_t index[2] = {-1, -1};  // microphone, loopback
  bool both() const { return index[0] >= 0 && index[1] >= 0; }
};

// Takes output samples apart in order. An index is the one with its code
// nearest to where the side would be had it gone on in real time since its
// previous sample: the next index, or, after a stretch without that side,
// as many further on as places have gone out meanwhile.
class Decoder {
 public:
  Place next(float x) {
    const auto mic_code = static_cast<std::int64_t>(x / kMicStep);  // exact: truncates the loopback part
    const auto loop_code =
        static_cast<std::int64_t>((x - static_cast<float>(mic_code) * kMicStep) / kLoopbackStep);
    Place p;
    if (mic_code > 0) p.index[0] = seen(0, mic_code - 1, kMicCodes);
    if (loop_code > 0) p.index[1] = seen(1, loop_code - 1, kLoopbackCodes);
    ++place_;
    return p;
  }

 private:
  std::int64_t seen(int side, std::int64_t code, std::int64_t codes) {
    const std::int64_t expected = last_[side] < 0 ? 0 : last_[side] + (place_ - last_place_[side]);
    std::int64_t d = (code - expected) % codes;
    if (d < 0) d += codes;
    if (d > codes / 2) d -= codes;
    last_place_[side] = place_;
    return last_[side] = expected + d;
  }
  std::int64_t place_ = 0;
  std::int64_t last_[2] = {-1, -1};
  std::int64_t last_place_[2] = {0, 0};
};

// What the mixer sent, taken apart, how much each side delivered, and the
// lines it wrote (the mixer's end included).
struct ArrivalRun {
  std::vector<Place> out;
  std::size_t delivered[2] = {0, 0};
  std::vector<bool> recorded[2];  // per index: delivered to the mixer
  std::size_t queued_at_end[2] = {0, 0};  // samples still waiting, each counted once
  // Single samples the mixer dropped to follow the other side's clock.
  std::int64_t steps_dropped[2] = {0, 0};
  std::string lines;
  // With `timed`: the lines as they came, each with the second of audio in
  // which it was written (-1: at the mixer's end).
  std::vector<std::pair<std::int64_t, std::string>> timed_lines;
  // The most samples of the live side that had arrived kMixerHold or longer
  // before some arrival and had still not gone out at that arrival.
  std::size_t held_past_hold = 0;
};

// Feeds the whole pattern, the clock following the arrivals. When
// `live_side` is 0 or 1, that side never stalls: none of its samples may
// wait longer than the hold.
ArrivalRun feed(const testing::ArrivalPattern& pattern, int live_side = -1, bool timed = false) {
  auto [tx, rx] = make_channel<AudioChunk>();
  testing::ManualClock clock;
  const std::int64_t start_ms = clock.wall_ms;
  ArrivalRun run;
  run.out.reserve(static_cast<std::size_t>(pattern.seconds * testing::kSamplesPerSecond) * 2);
  Decoder decoder;
  std::deque<std::pair<std::int64_t, std::size_t>> live_arrivals;  // (ms, samples recorded by then)
  std::size_t live_recorded = 0;
  std::int64_t second = 0;
  auto take_lines = [&](std::int64_t at) {
    std::string text = ::testing::internal::GetCapturedStdout();
    run.lines += text;
    if (!text.empty()) run.timed_lines.emplace_back(at, std::move(text));
    ::testing::internal::CaptureStdout();
  };
  ::testing::internal::CaptureStdout();
  {
    AudioMixer mixer(std::move(tx), clock);
    for (const auto& a : testing::stream_arrivals(pattern)) {
      const std::int64_t ms = a.at_us / 1000;
      if (timed && ms / 1000 != second) {
        take_lines(second);
        second = ms / 1000;
      }
      clock.wall_ms = start_ms + ms;
      mixer.append(a.side == 0 ? MixerSide::Mic : MixerSide::Loopback, coded(a.side, a.first, a.length));
      run.delivered[a.side] += a.length;
      auto& indices = run.recorded[a.side];
      if (indices.size() < a.first + a.length) indices.resize(a.first + a.length);
      std::fill(indices.begin() + static_cast<std::ptrdiff_t>(a.first),
                indices.begin() + static_cast<std::ptrdiff_t>(a.first + a.length), true);
      for (const auto& c : drain(rx))
        for (float x : c) run.out.push_back(decoder.next(x));
      if (live_side < 0) continue;
      if (a.side == live_side) {
        live_recorded = a.first + a.length;
        live_arrivals.emplace_back(ms, live_recorded);
      }
      // The live side's samples still waiting are its newest ones.
      std::size_t waiting = 0;
      {
        auto guard = mixer.state().lock();
        waiting = guard->side(live_side == 0 ? MixerSide::Mic : MixerSide::Loopback).queue.size();
      }
      const std::size_t first_waiting = live_recorded - std::min(waiting, live_recorded);
      for (const auto& [at, recorded] : live_arrivals) {
        if (ms - at < kMixerHold.count()) break;
        if (recorded > first_waiting) run.held_past_hold = std::max(run.held_past_hold, recorded - first_waiting);
      }
      while (!live_arrivals.empty() && ms - live_arrivals.front().first >= 2 * kMixerHold.count())
        live_arrivals.pop_front();
    }
    auto guard = mixer.state().lock();
    for (MixerSide side : {MixerSide::Mic, MixerSide::Loopback}) {
      const MixerSideState& s = guard->side(side);
      const int i = side == MixerSide::Mic ? 0 : 1;
      // A repeated sample waits beside itself; neighbours otherwise differ.
      std::size_t repeats = 0;
      for (std::size_t k = 1; k < s.queue.size(); ++k) repeats += s.queue[k] == s.queue[k - 1];
      run.queued_at_end[i] = s.queue.size() - repeats;
      run.steps_dropped[i] = s.steps_dropped;
    }
    take_lines(second);
  }
  take_lines(-1);
  ::testing::internal::GetCapturedStdout();
  return run;
}

std::int64_t recorded_us(const testing::ArrivalPattern& p, int side, std::int64_t index) {
  return p.start_us[side] + testing::samples_to_us(index);
}

// How the output holds up while both sides record.
struct BothRunning {
  std::size_t span = 0;         // samples that one side recorded while both ran
  std::size_t places = 0;       // output places recorded while both ran
  std::size_t lone = 0;         // of them, one side alone
  std::size_t lone_runs = 0;    // stretches of such places, once the later side has settled
  std::size_t dropped = 0;      // samples recorded while both ran that never went out
  double worst_ms = 0;          // the largest distance in recording time of two summed samples
  double worst_settled_ms = 0;  // the same, once the later side has settled
};

BothRunning while_both_ran(const testing::ArrivalPattern& p, const ArrivalRun& run) {
  const std::int64_t from_us = std::max(p.start_us[0], p.start_us[1]);
  // The last half second may still wait for partners when the feed ends.
  const auto length_us = static_cast<std::int64_t>(p.seconds * 1e6);
  const std::int64_t to_us = std::min(p.start_us[0], p.start_us[1]) + length_us - 500'000;
  const std::int64_t settled_us = from_us + (kMixerSettle + kMixerHold).count() * 1000;
  auto within = [&](std::int64_t t) { return t >= from_us && t < to_us; };

  BothRunning r;
  r.span = static_cast<std::size_t>((to_us - from_us) * testing::kSamplesPerSecond / 1'000'000);
  const auto recorded = static_cast<std::size_t>(p.seconds * testing::kSamplesPerSecond);
  std::vector<bool> went_out[2] = {std::vector<bool>(recorded), std::vector<bool>(recorded)};
  bool was_lone = false;
  for (const Place& place : run.out) {
    for (int side = 0; side < 2; ++side) {
      const std::int64_t i = place.index[side];
      if (i >= 0 && i < static_cast<std::int64_t>(recorded)) went_out[side][static_cast<std::size_t>(i)] = true;
    }
    const int present = place.index[0] >= 0 ? 0 : 1;
    const std::int64_t t = recorded_us(p, present, place.index[present]);
    if (!within(t)) continue;
    ++r.places;
    if (!place.both()) {
      ++r.lone;
      if (!was_lone && t >= settled_us) ++r.lone_runs;
      was_lone = true;
      continue;
    }
    was_lone = false;
    const double apart_ms =
        static_cast<double>(std::abs(recorded_us(p, 1, place.index[1]) - recorded_us(p, 0, place.index[0]))) / 1000;
    r.worst_ms = std::max(r.worst_ms, apart_ms);
    if (t >= settled_us) r.worst_settled_ms = std::max(r.worst_settled_ms, apart_ms);
  }
  for (int side = 0; side < 2; ++side)
    for (std::size_t i = 0; i < run.recorded[side].size(); ++i)
      if (run.recorded[side][i] && within(recorded_us(p, side, static_cast<std::int64_t>(i))) && !went_out[side][i])
        ++r.dropped;
  return r;
}

// The dropped samples that the mixer's lines count, per side, and in how
// many runs.
struct ToldDrops {
  std::int64_t samples[2] = {0, 0};
  std::int64_t runs = 0;
  std::size_t lines = 0;
};

ToldDrops told_drops(const std::string& lines) {
  static const std::regex one(R"(\[audio\] Dropped (\d+) late (microphone|loopback) samples \(\d+ ms\) whose)");
  static const std::regex many(
      R"(\[audio\] Dropped \d+ late samples \(\d+ ms; (\d+) microphone, (\d+) loopback\) in (\d+) runs over \d+ s)");
  ToldDrops told;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, one)) {
      told.samples[m[2] == "microphone" ? 0 : 1] += std::stoll(m[1]);
      ++told.runs;
    } else if (std::regex_search(line, m, many)) {
      told.samples[0] += std::stoll(m[1]);
      told.samples[1] += std::stoll(m[2]);
      told.runs += std::stoll(m[3]);
    } else {
      continue;
    }
    ++told.lines;
  }
  return told;
}

// Every sample that neither went out nor still waited at the end was
// dropped, and the lines count each of them, apart from the single samples
// dropped to follow a clock.
void expect_every_drop_told(const ArrivalRun& run) {
  const ToldDrops told = told_drops(run.lines);
  for (int side = 0; side < 2; ++side) {
    std::vector<bool> out(run.recorded[side].size());
    for (const Place& p : run.out)
      if (p.index[side] >= 0 && p.index[side] < static_cast<std::int64_t>(out.size()))
        out[static_cast<std::size_t>(p.index[side])] = run.recorded[side][static_cast<std::size_t>(p.index[side])];
    const auto gone = static_cast<std::size_t>(std::count(out.begin(), out.end(), true));
    const auto dropped = static_cast<std::int64_t>(run.delivered[side] - gone - run.queued_at_end[side]);
    EXPECT_EQ(told.samples[side] + run.steps_dropped[side], dropped)
        << (side == 0 ? "microphone" : "loopback") << "\n" << run.lines;
  }
}

class MixerArrivals : public ::testing::Test {
 protected:
  testing::OwnLogFolder log_folder;
};

constexpr double kSeconds = 60.0;
constexpr std::size_t kRealTime = static_cast<std::size_t>(kSeconds * 16000);
// At most this share of the output, once both sides run, is a lone or a
// dropped sample; and summed samples were recorded at most this far apart.
constexpr std::size_t kLonePerMille = 1;
constexpr double kAlignedMs = 20.0;
// Once a side has settled, its place is as good as the arrival clock tells.
constexpr double kSettledMs = 5.0;

struct LivePattern {
  const char* what;
  int run;
  std::int64_t jitter_us;
  std::size_t block;
};

TEST_F(MixerArrivals, BothLiveEveryOutputSampleIsTheAlignedSumInRealTime) {
  const std::vector<LivePattern> cases = {
      {"one block at a time, on time", 1, 0, 320},
      {"runs of two, 40 ms jitter", 2, 40'000, 320},
      {"runs of three, 40 ms jitter", 3, 40'000, 320},
      {"10 ms blocks in runs of two, 40 ms jitter", 2, 40'000, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      testing::ArrivalPattern p;
      p.seconds = kSeconds;
      p.run = c.run;
      p.jitter_us = c.jitter_us;
      p.block = c.block;
      p.seed = seed;
      const ArrivalRun run = feed(p);
      ASSERT_EQ(run.delivered[0], run.delivered[1]);
      // Everything but what still waits for its partner at the end.
      EXPECT_GE(run.out.size(), kRealTime * 99 / 100);
      EXPECT_LE(run.out.size(), kRealTime);
      const BothRunning r = while_both_ran(p, run);
      EXPECT_LE((r.lone + r.dropped) * 1000, r.places * kLonePerMille) << r.lone << " lone, " << r.dropped << " dropped";
      EXPECT_LE(r.worst_ms, kAlignedMs);
      EXPECT_LE(r.worst_settled_ms, kSettledMs);
      EXPECT_EQ(r.lone_runs, 0u);
      expect_every_drop_told(run);
      if (c.jitter_us == 0) {
        EXPECT_EQ(run.lines, "");
      }
    }
  }
}

struct StallCase {
  const char* what;
  int stalled_side;
  std::int64_t from_s;
  std::int64_t to_us;  // past the end: the stream never comes back
  bool backlog;
};

// While one side stalls the other waits at most the hold, then goes on
// alone; what the stalled side delivers late never makes the output longer
// than real time, and after its return the sums are aligned again.
TEST_F(MixerArrivals, AStalledSideHoldsTheOtherBackBrieflyAndALateReturnIsDropped) {
  constexpr std::int64_t kForever = 1'000'000'000;
  const std::vector<StallCase> cases = {
      {"loopback stalls 400 ms, then its backlog arrives", 1, 10, 10'400'000, true},
      {"microphone stalls 2 s, then its backlog arrives", 0, 20, 22'000'000, true},
      {"loopback stops for 1 s and loses what it recorded", 1, 30, 31'000'000, false},
      {"microphone vanishes for good", 0, 5, kForever, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ArrivalPattern p;
    p.seconds = kSeconds;
    p.stalls.push_back({c.stalled_side, c.from_s * 1'000'000, c.to_us, c.backlog});
    const int live_side = 1 - c.stalled_side;
    const ArrivalRun run = feed(p, live_side);

    EXPECT_EQ(run.held_past_hold, 0u) << "the live side waited longer than the hold";
    EXPECT_GE(run.out.size(), kRealTime * 99 / 100);
    EXPECT_LE(run.out.size(), run.delivered[live_side]) << "longer than real time";

    const BothRunning r = while_both_ran(p, run);
    EXPECT_LE(r.worst_ms, kAlignedMs);
    EXPECT_EQ(r.lone_runs, 1u);
    // A side that lost its place takes the hold once more to be placed anew.
    const std::int64_t stall_samples = std::min<std::int64_t>(c.to_us, 60'000'000) / 1000 * 16 - c.from_s * 16000;
    const std::int64_t replacing = c.backlog ? 0 : kMixerHold.count() * 16;
    EXPECT_LE(static_cast<std::int64_t>(r.lone), stall_samples + replacing + 1600);
    if (c.backlog) {
      EXPECT_LE(r.worst_settled_ms, kSettledMs) << "the backlog keeps its place";
    }
    EXPECT_EQ(!run.out.empty() && run.out.back().both(), c.to_us < kForever) << "summed again after the return";
    expect_every_drop_told(run);
    const ToldDrops told = told_drops(run.lines);
    EXPECT_LE(told.lines, 2u) << run.lines;
  }
}

// However often samples are dropped, a line about them goes out at most
// once a minute, counting every run of drops since the last line; what is
// left untold when the mixer ends is told then.
TEST_F(MixerArrivals, LinesAboutDroppedSamplesComeAtMostOnceAMinuteWithACount) {
  testing::ArrivalPattern p;
  p.seconds = 180;
  // The loopback stalls 400 ms every 2 s and then brings its backlog: each
  // time its partners have gone out alone and its late samples are dropped.
  std::size_t stalls = 0;
  for (std::int64_t s = 1; s < 179; s += 2, ++stalls) p.stalls.push_back({1, s * 1'000'000, s * 1'000'000 + 400'000});
  const ArrivalRun run = feed(p, 0, true);

  std::int64_t previous = -1'000;
  std::size_t at_end = 0;
  for (const auto& [second, text] : run.timed_lines) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    if (second < 0) {
      ++at_end;
      continue;
    }
    EXPECT_GE(second - previous, kMixerReportInterval.count()) << text;
    previous = second;
  }
  EXPECT_LE(at_end, 1u);
  const ToldDrops told = told_drops(run.lines);
  EXPECT_LE(told.lines, 180 / 60 + 2) << run.lines;
  // Every stall, and perhaps a few samples while the two sides settled at the start.
  EXPECT_GE(told.runs, static_cast<std::int64_t>(stalls)) << run.lines;
  EXPECT_LE(told.runs, static_cast<std::int64_t>(stalls) + 1) << run.lines;
  EXPECT_GT(told.samples[1], static_cast<std::int64_t>(stalls) * 200 * 16) << "each stall drops 250 ms or so";
  expect_every_drop_told(run);
}

// A side that starts later (a source switch, a stream whose first data can
// take a couple of seconds) is summed with the other side's samples
// recorded at the same moment from its first block on, however late it
// starts, and the other side never waits for it longer than the hold.
TEST_F(MixerArrivals, ASideThatStartsLaterIsPlacedByTimeFromItsFirstBlock) {
  struct Start {
    int later_side;
    std::int64_t offset_ms;
  };
  const std::vector<Start> starts = {{1, 0},   {1, 60},   {1, 120}, {1, 140},  {1, 150},
                                     {1, 500}, {1, 2000}, {0, 150}, {0, 2000}};
  for (const Start& s : starts) {
    for (std::int64_t jitter_ms : {0, 20, 40}) {
      for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(fmt::format("{} {} ms later, jitter {} ms, seed {}", s.later_side == 0 ? "microphone" : "loopback",
                                 s.offset_ms, jitter_ms, seed));
        testing::ArrivalPattern p;
        p.seconds = kSeconds;
        p.jitter_us = jitter_ms * 1000;
        p.start_us[s.later_side] = s.offset_ms * 1000;
        p.seed = seed;
        const ArrivalRun run = feed(p, 1 - s.later_side);
        EXPECT_EQ(run.held_past_hold, 0u);
        const BothRunning r = while_both_ran(p, run);
        ASSERT_GE(r.places, r.span * 99 / 100);
        EXPECT_LE((r.lone + r.dropped) * 1000, r.places * kLonePerMille) << r.lone << " lone, " << r.dropped << " dropped";
        EXPECT_LE(r.worst_ms, kAlignedMs);
        EXPECT_LE(r.worst_settled_ms, kSettledMs);
        EXPECT_EQ(r.lone_runs, 0u);
        expect_every_drop_told(run);
      }
    }
  }
}

// The stream callbacks, fed as the capture streams would feed them.
class StreamCallbacks : public ::testing::Test {
 protected:
  StreamCallbacks() {
    CAPTURE_RUNNING.store(true);
    LAST_MIC_VOLUME_MS.store(0);
    auto [tx, r] = make_channel<AudioChunk>();
    rx = std::make_unique<Receiver<AudioChunk>>(std::move(r));
    auto mixer = std::make_shared<AudioMixer>(tx, clock);
    handle = std::make_shared<testing::RecordingAppHandle>();
    mic = std::make_unique<CallbackContext>(CallbackContext{handle, tx, mixer, 16000, 1, false, &clock});
    loopback = std::make_unique<CallbackContext>(CallbackContext{handle, tx, mixer, 48000, 2, false, &clock});
  }
  ~StreamCallbacks() override {
    CAPTURE_RUNNING.store(false);
    *PAUSED.lock() = false;
  }
  void use_mixer() { mic->use_mixer = loopback->use_mixer = true; }
  std::size_t volume_events() { return handle->events_named("mic-volume").size(); }

  testing::ManualClock clock;
  std::shared_ptr<testing::RecordingAppHandle> handle;
  std::unique_ptr<Receiver<AudioChunk>> rx;
  std::unique_ptr<CallbackContext> mic;
  std::unique_ptr<CallbackContext> loopback;
};

TEST_F(StreamCallbacks, NothingHappensWhileCaptureIsStopped) {
  CAPTURE_RUNNING.store(false);
  const std::vector<float> f(960, 0.5f);
  const std::vector<std::int16_t> s(960, 1000);
  on_mic_block_16k(*mic, f);
  on_mic_block(*mic, f);
  on_mic_block(*mic, s);
  on_loopback_block(*loopback, f);
  on_loopback_block(*loopback, s);
  EXPECT_TRUE(handle->events().empty());
  EXPECT_TRUE(drain(*rx).empty());
}

TEST_F(StreamCallbacks, SingleSourceBlocksGoStraightIntoTheChannel) {
  struct Case {
    const char* what;
    std::function<void()> feed;
    AudioChunk expected;
    const char* level;
  };
  const std::vector<float> stereo48 = {0.5f, 0.25f, 9.0f, 9.0f, 9.0f, 9.0f};
  const std::vector<std::int16_t> stereo48_i16 = {32767, -32767, 0, 0};
  const std::vector<Case> cases = {
      {"native mic, unclamped", [&] { on_mic_block_16k(*mic, std::vector<float>{1.5f, -0.5f}); },
       {1.5f, -0.5f}, "1.0"},
      {"mic float, converted", [&] { on_mic_block(*loopback, stereo48); }, {0.375f}, "1.0"},
      {"loopback 16-bit, converted", [&] { on_loopback_block(*loopback, stereo48_i16); }, {0.0f}, "0.70710677"},
      {"mic 16-bit at 16 kHz mono", [&] { on_mic_block(*mic, std::vector<std::int16_t>{-32767, 0}); },
       {-1.0f, 0.0f}, "0.70710677"},
      {"an empty block sends an empty chunk", [&] { on_loopback_block(*loopback, std::vector<float>{}); },
       {}, "0.0"},
  };
  for (const auto& c : cases) {
    clock.wall_ms += 1000;  // past the level throttle
    const std::size_t before = volume_events();
    c.feed();
    const auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 1u) << c.what;
    EXPECT_EQ(chunks[0], c.expected) << c.what;
    ASSERT_EQ(volume_events(), before + 1) << c.what;
    EXPECT_EQ(handle->events_named("mic-volume").back().payload.dump(), c.level) << c.what;
  }
}

TEST_F(StreamCallbacks, TwoStreamsShareOneLevelThrottle) {
  const std::vector<float> f(320, 0.1f);
  for (int k = 0; k < 9; ++k) {
    clock.wall_ms += 10;
    on_mic_block_16k(*mic, f);
    on_loopback_block(*loopback, f);
  }
  // 90 ms of blocks from two streams: events at 10 and 90 ms only.
  EXPECT_EQ(volume_events(), 2u);
  EXPECT_EQ(drain(*rx).size(), 18u);
}

TEST_F(StreamCallbacks, NativeMicSampleOf1Point5ThroughTheMixer) {
  use_mixer();
  loopback->sample_rate = 16000;
  loopback->channels = 1;
  settle(*mic->mixer, clock, *rx);
  on_mic_block_16k(*mic, std::vector<float>{1.5f, 1.5f});
  on_loopback_block(*loopback, std::vector<float>{0.0f});
  auto chunks = drain(*rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (AudioChunk{1.0f}));
  // Its side sent alone keeps it as delivered.
  mic->mixer->without(MixerSide::Loopback);
  on_mic_block_16k(*mic, std::vector<float>(479, 1.5f));
  chunks = drain(*rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], AudioChunk(480, 1.5f));
}

// Pauses and resumes between blocks of 0.5 (as toggle_pause sets them): what
// the stream hands on is `zeros` of silence, then the rest as recorded, and
// the level of what was heard goes on all the while.
TEST_F(StreamCallbacks, WhatIsHeardWhilePausedIsHandedOnAsSilenceOfItsLength) {
  struct Case {
    const char* what;
    std::string steps;  // P pause, R resume, N a stream opened now, F a block
    std::size_t block;
    std::size_t zeros;
  };
  const auto blocks = [](std::size_t n) { return std::string(n, 'F'); };
  const std::vector<Case> cases = {
      {"paused: all silent", "P" + blocks(30), 320, 9600},
      {"resumed at once: the closing silence still follows, to the sample", "PR" + blocks(10), 1000, 6400},
      {"silence heard while paused counts toward it", "P" + blocks(25) + "R" + blocks(5), 320, 8000},
      {"a stream opened after earlier pauses: nothing silenced", "PRN" + blocks(30), 320, 0},
      {"two pauses: the second owes its own", "PR" + blocks(25) + "PR" + blocks(25), 320, 6400 + 6400},
  };

  for (const auto& c : cases) {
    auto ctx = std::make_unique<CallbackContext>(*mic);
    drain(*rx);
    AudioChunk heard;
    std::size_t fed = 0;
    std::size_t gap_at = 0;  // where the second pause's silence begins
    for (char step : c.steps) {
      if (step == 'P' || step == 'R') {
        auto paused = PAUSED.lock();
        *paused = step == 'P';
        if (*paused) PAUSES_BEGUN.fetch_add(1);
        if (*paused && fed > 0) gap_at = fed;
      } else if (step == 'N') {
        ctx = std::make_unique<CallbackContext>(CallbackContext{handle, mic->chunk_sender, mic->mixer, 16000, 1,
                                                                false, &clock});
      } else {
        clock.wall_ms += 1000;  // past the level throttle
        on_mic_block_16k(*ctx, block(c.block, 0.5f));
        fed += c.block;
        EXPECT_EQ(handle->events_named("mic-volume").back().payload.dump(), "0.5") << c.what;
      }
    }
    for (const auto& chunk : drain(*rx)) heard.insert(heard.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(heard.size(), fed) << c.what;
    const std::size_t first = gap_at > 0 ? c.zeros / 2 : c.zeros;
    ASSERT_LE(gap_at + c.zeros - first, fed) << c.what;
    AudioChunk expected(fed, 0.5f);
    std::fill_n(expected.begin(), first, 0.0f);
    if (gap_at > 0) std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(gap_at), c.zeros - first, 0.0f);
    EXPECT_EQ(heard, expected) << c.what;
  }
}

TEST_F(StreamCallbacks, APoisonedMixerDropsBlocksWhileLevelsGoOn) {
  use_mixer();
  EXPECT_THROW(
      {
        auto guard = mic->mixer->state().lock();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  for (int k = 0; k < 3; ++k) {
    clock.wall_ms += 100;
    on_mic_block_16k(*mic, std::vector<float>(960, 0.2f));
  }
  EXPECT_TRUE(drain(*rx).empty());
  EXPECT_EQ(volume_events(), 3u);
}

}  // namespace
}  // namespace velmira
