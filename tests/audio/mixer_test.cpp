#include "audio/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <set>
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
// stalls), each side a tone of its own, so that every output sample tells
// which samples were summed into it.
constexpr float kMicTone = 440.0f, kLoopbackTone = 1250.0f;

float tone(float hz, float phase, std::int64_t i) {
  return 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 16000.0f + phase);
}
float mic_sample(std::int64_t i) { return tone(kMicTone, 0.3f, i); }
float loop_sample(std::int64_t i) { return tone(kLoopbackTone, 1.1f, i); }

std::vector<float> recorded(int side, std::size_t first, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto i = static_cast<std::int64_t>(first + k);
    out[k] = side == 0 ? mic_sample(i) : loop_sample(i);
  }
  return out;
}

// What the mixer sent, how much each side delivered, and the lines it wrote.
struct ArrivalRun {
  std::vector<float> out;
  std::size_t delivered[2] = {0, 0};
  std::string lines;
  // The most samples of a side that had arrived kMixerHold or longer before
  // some arrival and were still not sent at that arrival.
  std::size_t held_past_hold = 0;
};

// Feeds the whole pattern, the clock following the arrivals. When
// `live_side` is 0 or 1, that side never stalls: output places are its
// samples, and none of them may wait longer than the hold.
ArrivalRun feed(const testing::ArrivalPattern& pattern, int live_side = -1) {
  auto [tx, rx] = make_channel<AudioChunk>();
  testing::ManualClock clock;
  const std::int64_t start_ms = clock.wall_ms;
  AudioMixer mixer(std::move(tx), clock);
  ArrivalRun run;
  std::vector<std::pair<std::int64_t, std::size_t>> live_arrivals;  // (ms, samples delivered by then)
  ::testing::internal::CaptureStdout();
  for (const auto& a : testing::stream_arrivals(pattern)) {
    clock.wall_ms = start_ms + a.at_us / 1000;
    mixer.append(a.side == 0 ? MixerSide::Mic : MixerSide::Loopback, recorded(a.side, a.first, a.length));
    run.delivered[a.side] += a.length;
    for (const auto& c : drain(rx)) run.out.insert(run.out.end(), c.begin(), c.end());
    if (a.side == live_side) live_arrivals.emplace_back(a.at_us / 1000, a.first + a.length);
    for (const auto& [ms, delivered] : live_arrivals) {
      if (a.at_us / 1000 - ms < kMixerHold.count()) break;
      if (delivered > run.out.size()) run.held_past_hold = std::max(run.held_past_hold, delivered - run.out.size());
    }
    while (!live_arrivals.empty() && a.at_us / 1000 - live_arrivals.front().first >= 2 * kMixerHold.count())
      live_arrivals.erase(live_arrivals.begin());
  }
  run.lines = ::testing::internal::GetCapturedStdout();
  return run;
}

float sum(float a, float b) { return std::clamp(a + b, -1.0f, 1.0f); }

// The output, read back: place i holds the live side's sample i, and the
// other side's sample i - offset, or none (that side's sample went missing).
struct Reading {
  std::size_t alone = 0;       // places without the other side
  std::size_t alone_runs = 0;  // stretches of such places
  std::set<std::int64_t> offsets;  // the other side's offsets where it was summed
  std::size_t unexplained = 0;     // places that are neither
  bool ends_summed = false;        // the last place holds both sides
};

Reading read_back(const std::vector<float>& out, int live_side, std::int64_t max_offset) {
  auto live = [&](std::int64_t i) { return live_side == 0 ? mic_sample(i) : loop_sample(i); };
  auto other = [&](std::int64_t i) { return live_side == 0 ? loop_sample(i) : mic_sample(i); };
  Reading r;
  std::int64_t offset = 0;
  bool was_alone = false;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(out.size()); ++i) {
    const float got = out[static_cast<std::size_t>(i)];
    bool alone = false;
    if (got == sum(live(i), other(i - offset))) {
    } else if (got == live(i)) {
      alone = true;
    } else {
      // The other side placed anew: find its offset from the next 32 places.
      bool found = false;
      for (std::int64_t d = -max_offset; d <= max_offset && !found; ++d) {
        found = i + 32 <= static_cast<std::int64_t>(out.size());
        for (std::int64_t k = i; found && k < i + 32; ++k)
          found = out[static_cast<std::size_t>(k)] == sum(live(k), other(k - d));
        if (found) offset = d;
      }
      if (!found) {
        // Past a few, the rest need not be searched: the reading has failed.
        if (++r.unexplained >= 64) {
          r.unexplained += out.size() - static_cast<std::size_t>(i) - 1;
          break;
        }
        continue;
      }
    }
    if (alone) {
      ++r.alone;
      if (!was_alone) ++r.alone_runs;
    } else {
      r.offsets.insert(offset);
    }
    was_alone = alone;
  }
  r.ends_summed = !out.empty() && !was_alone;
  return r;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MixerArrivals : public ::testing::Test {
 protected:
  testing::OwnLogFolder log_folder;
};

constexpr double kSeconds = 60.0;
constexpr std::size_t kRealTime = static_cast<std::size_t>(kSeconds * 16000);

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
      testing::ArrivalPattern p;
      p.seconds = kSeconds;
      p.run = c.run;
      p.jitter_us = c.jitter_us;
      p.block = c.block;
      p.seed = seed;
      const ArrivalRun run = feed(p);
      ASSERT_EQ(run.delivered[0], run.delivered[1]);
      // Everything but what still waits for its partner at the end, every
      // sample the sum of the two recorded at the same moment.
      EXPECT_GE(run.out.size(), kRealTime * 99 / 100);
      EXPECT_LE(run.out.size(), kRealTime);
      std::size_t misaligned = 0;
      for (std::size_t i = 0; i < run.out.size(); ++i)
        if (run.out[i] != sum(mic_sample(static_cast<std::int64_t>(i)), loop_sample(static_cast<std::int64_t>(i))))
          ++misaligned;
      EXPECT_EQ(misaligned, 0u) << "seed " << seed;
      EXPECT_EQ(run.lines, "");
    }
  }
}

struct StallCase {
  const char* what;
  int stalled_side;
  std::int64_t from_s;
  std::int64_t to_us;  // past the end: the stream never comes back
  bool backlog;
  std::size_t late_lines;  // lines counting the dropped samples
};

// While one side stalls the other waits at most the hold, then goes on
// alone; what the stalled side delivers late never makes the output longer
// than real time, and after its return the sums are aligned again: exactly
// when it brought its backlog, to within the jitter when its samples were
// lost meanwhile.
TEST_F(MixerArrivals, AStalledSideHoldsTheOtherBackBrieflyAndALateReturnIsDropped) {
  constexpr std::int64_t kForever = 1'000'000'000;
  const std::vector<StallCase> cases = {
      {"loopback stalls 400 ms, then its backlog arrives", 1, 10, 10'400'000, true, 1},
      {"microphone stalls 2 s, then its backlog arrives", 0, 20, 22'000'000, true, 1},
      {"loopback stops for 1 s and loses what it recorded", 1, 30, 31'000'000, false, 1},
      {"microphone vanishes for good", 0, 5, kForever, false, 0},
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

    const Reading r = read_back(run.out, live_side, 1600);  // 100 ms: the jitter and runs
    EXPECT_EQ(r.unexplained, 0u);
    EXPECT_EQ(r.alone_runs, 1u);
    // A side that lost its place takes the hold once more to be placed anew.
    const std::int64_t stall_samples = std::min<std::int64_t>(c.to_us, 60'000'000) / 1000 * 16 - c.from_s * 16000;
    const std::int64_t replacing = c.backlog ? 0 : kMixerHold.count() * 16;
    EXPECT_LE(static_cast<std::int64_t>(r.alone), stall_samples + replacing + 1600);
    if (c.backlog) {
      EXPECT_EQ(r.offsets, std::set<std::int64_t>{0});
      const std::string line = fmt::format("[audio] Dropped {} late {} samples", r.alone,
                                           c.stalled_side == 0 ? "microphone" : "loopback");
      EXPECT_EQ(count_of(run.lines, line), 1u) << run.lines;
    } else {
      EXPECT_LE(r.offsets.size(), 2u) << "aligned, then placed anew once";
    }
    EXPECT_EQ(r.ends_summed, c.to_us < kForever) << "summed again after the return";
    EXPECT_EQ(count_of(run.lines, "[audio] Dropped "), c.late_lines) << run.lines;
  }
}

// A side whose first data comes late (a stream can take a couple of seconds
// to deliver) is placed beside the other side's newest samples, not where
// the output stood when it began.
TEST_F(MixerArrivals, ASideThatStartsLateIsPlacedBesideTheOther) {
  testing::ArrivalPattern p;
  p.seconds = kSeconds;
  p.start_us[1] = 2'000'000;
  const ArrivalRun run = feed(p, 0);
  EXPECT_EQ(run.held_past_hold, 0u);
  // Read while the microphone records (the loopback records 2 s longer).
  ASSERT_GE(run.out.size(), run.delivered[0]);
  const std::vector<float> while_both(run.out.begin(), run.out.begin() + static_cast<std::ptrdiff_t>(run.delivered[0]));
  const Reading r = read_back(while_both, 0, 32000 + 1600);
  EXPECT_EQ(r.unexplained, 0u);
  EXPECT_EQ(r.alone_runs, 1u);
  ASSERT_EQ(r.offsets.size(), 1u);
  EXPECT_NEAR(static_cast<double>(*r.offsets.begin()), 32000.0, 1600.0);
  EXPECT_EQ(run.lines, "");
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
  ~StreamCallbacks() override { CAPTURE_RUNNING.store(false); }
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
