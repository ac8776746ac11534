// How many times faster than real time the capture-side conversion (48 kHz
// stereo to 16 kHz mono) and the utterance segmenter run. The "x_realtime"
// counter is seconds of audio handled per second of wall time. The mixer's
// runs print how many samples per second of audio it hands to the recogniser
// on source "auto" ("out_per_s"; real time is 16000) when both streams
// deliver as a sound server does, and, when the loopback starts later than
// the microphone, what share of the output recorded while both ran went out
// unmixed ("unmixed_pct": one side alone) and what share of the samples
// recorded then was dropped ("dropped_pct"). The drift runs feed an hour of
// both streams whose clocks differ by the given parts per million and print,
// per hour, the samples of either side lost otherwise than by a single step
// ("lost_per_h"), the places where one side was missing ("lone_per_h"), the
// single samples dropped and repeated to follow the other clock
// ("step_dropped_per_h", "step_repeated_per_h"), and how far apart the two
// samples of a sum were recorded at worst ("apart_ms").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mixer.hpp"
#include "audio/mono.hpp"
#include "audio/segmenter.hpp"
#include "tests/audio/dsp_test_clock.hpp"
#include "tests/audio/mixer_drift_check.hpp"
#include "tests/support/own_log_folder.hpp"
#include "tests/support/stream_arrivals.hpp"

namespace velmira {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kBlockFrames = 960;  // 20 ms, as the capture streams deliver
constexpr double kSeconds = 30.0;

// 30 s of 48 kHz stereo: 1.2 s bursts of noisy tones ("speech") separated by
// 0.8 s of faint noise, so the segmenter cuts and trims as it would live.
std::vector<std::vector<float>> make_blocks() {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const auto frames = static_cast<std::size_t>(kSeconds * kRate);
  std::vector<std::vector<float>> blocks;
  std::vector<float> block;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / kRate;
    const bool speech = std::fmod(t, 2.0) < 1.2;
    const float tone = speech ? 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * t)) : 0.0f;
    const float amp = speech ? 0.05f : 0.0005f;
    block.push_back(tone + amp * noise(rng));
    block.push_back(tone + amp * noise(rng));
    if (block.size() == kBlockFrames * kChannels) {
      blocks.push_back(block);
      block.clear();
    }
  }
  return blocks;
}

const std::vector<std::vector<float>>& input_blocks() {
  static const auto blocks = make_blocks();
  return blocks;
}

std::vector<std::vector<float>> converted_blocks() {
  std::vector<std::vector<float>> out;
  for (const auto& b : input_blocks()) out.push_back(to_mono_16k(b, kRate, kChannels));
  return out;
}

void report(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ToMono16k_48kStereo(benchmark::State& state) {
  const auto& blocks = input_blocks();
  for (auto _ : state) {
    for (const auto& b : blocks) benchmark::DoNotOptimize(to_mono_16k(b, kRate, kChannels));
  }
  report(state);
}
BENCHMARK(BM_ToMono16k_48kStereo)->Unit(benchmark::kMillisecond);

void BM_Segmenter_16kMono(benchmark::State& state) {
  const auto blocks = converted_blocks();
  std::size_t utterances = 0;
  for (auto _ : state) {
    UtteranceSegmenter seg;
    for (const auto& b : blocks) {
      if (auto u = seg.segment_block(b)) ++utterances;
    }
    benchmark::DoNotOptimize(utterances);
  }
  report(state);
  state.counters["utterances"] = benchmark::Counter(static_cast<double>(utterances),
                                                    benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Segmenter_16kMono)->Unit(benchmark::kMillisecond);

void BM_ConvertAndSegment_48kStereo(benchmark::State& state) {
  const auto& blocks = input_blocks();
  for (auto _ : state) {
    UtteranceSegmenter seg;
    for (const auto& b : blocks) benchmark::DoNotOptimize(seg.segment_block(to_mono_16k(b, kRate, kChannels)));
  }
  report(state);
}
BENCHMARK(BM_ConvertAndSegment_48kStereo)->Unit(benchmark::kMillisecond);

// A minute of both streams, fed to the mixer in the order and at the times a
// sound server delivers them (the clock follows the arrivals); what it sent
// goes into `out` (reused, so that its memory is not fresh every time).
void mix_arrivals(const std::vector<testing::StreamArrival>& arrivals, const std::vector<float>& mic,
                  const std::vector<float>& loopback, AudioChunk& out) {
  auto [tx, rx] = make_channel<AudioChunk>();
  testing::ManualClock clock;
  const std::int64_t start_ms = clock.wall_ms;
  {
    AudioMixer mixer(std::move(tx), clock);
    for (const auto& a : arrivals) {
      clock.wall_ms = start_ms + a.at_us / 1000;
      mixer.append(a.side == 0 ? MixerSide::Mic : MixerSide::Loopback, a.side == 0 ? mic : loopback);
    }
  }
  out.clear();
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value && r.value; r = rx.try_recv()) {
    const AudioChunk& chunk = *r.value;
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
}

void run_mixer(benchmark::State& state, const testing::ArrivalPattern& pattern) {
  const auto arrivals = testing::stream_arrivals(pattern);
  const std::vector<float> block(pattern.block, 0.01f);
  std::size_t out = 0;
  const testing::OwnLogFolder log_folder;  // the lines about drops stay out of the user's log
  AudioChunk sent;
  for (auto _ : state) {
    mix_arrivals(arrivals, block, block, sent);
    out += sent.size();
  }
  state.counters["out_per_s"] = benchmark::Counter(static_cast<double>(out) / pattern.seconds,
                                                   benchmark::Counter::kAvgIterations);
  state.counters["x_realtime"] = benchmark::Counter(pattern.seconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Both live: runs of two 20 ms blocks, each run up to 40 ms late.
void BM_MixerBoth_RunsOfTwoJitter40ms(benchmark::State& state) { run_mixer(state, testing::ArrivalPattern{}); }
BENCHMARK(BM_MixerBoth_RunsOfTwoJitter40ms)->Unit(benchmark::kMillisecond);

// The same, one block at a time and on time.
void BM_MixerBoth_SteadyBlocks(benchmark::State& state) {
  testing::ArrivalPattern p;
  p.run = 1;
  p.jitter_us = 0;
  run_mixer(state, p);
}
BENCHMARK(BM_MixerBoth_SteadyBlocks)->Unit(benchmark::kMillisecond);

// The loopback stalls for 400 ms every 10 s, then delivers its backlog.
void BM_MixerBoth_LoopbackStalls(benchmark::State& state) {
  testing::ArrivalPattern p;
  for (std::int64_t s = 5; s < 60; s += 10) p.stalls.push_back({1, s * 1'000'000, s * 1'000'000 + 400'000});
  run_mixer(state, p);
}
BENCHMARK(BM_MixerBoth_LoopbackStalls)->Unit(benchmark::kMillisecond);

// The loopback starts the given number of milliseconds after the
// microphone; runs of two 20 ms blocks, each run up to 40 ms late.
void BM_MixerLoopbackStartsLater(benchmark::State& state) {
  testing::ArrivalPattern p;
  const std::int64_t offset_ms = state.range(0);
  p.start_us[1] = offset_ms * 1000;
  const auto arrivals = testing::stream_arrivals(p);
  constexpr float kMic = 0.25f, kLoopback = 0.5f;
  const std::vector<float> mic(p.block, kMic), loopback(p.block, kLoopback);
  // Output places from the loopback's first sample (place 0 is the
  // microphone's first) to the end of the microphone's recording.
  const auto from = static_cast<std::size_t>(offset_ms * 16);
  const auto to = static_cast<std::size_t>(p.seconds * 16000);
  std::size_t unmixed = 0, mixed = 0, delivered = 0;
  const testing::OwnLogFolder log_folder;  // the lines about drops stay out of the user's log
  AudioChunk sent;
  for (auto _ : state) {
    mix_arrivals(arrivals, mic, loopback, sent);
    for (std::size_t place = from; place < std::min(to, sent.size()); ++place)
      ++(sent[place] == kMic + kLoopback ? mixed : unmixed);
    delivered += 2 * (to - from);
  }
  const double out = static_cast<double>(mixed + unmixed);
  state.counters["unmixed_pct"] = benchmark::Counter(out > 0 ? 100.0 * static_cast<double>(unmixed) / out : 0);
  // Samples recorded while both ran that are neither in a sum nor alone.
  const double kept = static_cast<double>(2 * mixed + unmixed);
  state.counters["dropped_pct"] =
      benchmark::Counter(delivered > 0 ? 100.0 * (static_cast<double>(delivered) - kept) / static_cast<double>(delivered) : 0);
}
// A few runs: each prints its line about drops.
BENCHMARK(BM_MixerLoopbackStartsLater)
    ->Arg(0)->Arg(60)->Arg(150)->Arg(500)->Arg(2000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// An hour of 20 ms blocks, each up to 20 ms late; the loopback's clock runs
// the given ppm off the microphone's, and starts 0.7 s later.
void BM_MixerDrift_OneHour(benchmark::State& state) {
  testing::ArrivalPattern p;
  p.seconds = 3600;
  p.run = 1;
  p.jitter_us = 20'000;
  p.ppm[1] = static_cast<double>(state.range(0));
  p.start_us[1] = 700'000;
  const testing::OwnLogFolder log_folder;  // the lines about drops stay out of the user's log
  testing::DriftRun run;
  for (auto _ : state) run = testing::feed_drifting(p);
  std::int64_t lone = 0;
  double apart = 0;
  for (const auto& m : run.minutes) {
    lone += m.lone;
    apart = std::max(apart, m.worst_ms);
  }
  const std::int64_t stepped = run.steps_dropped[0] + run.steps_dropped[1];
  state.counters["lost_per_h"] = static_cast<double>(run.dropped[0] + run.dropped[1] - stepped);
  state.counters["lone_per_h"] = static_cast<double>(lone);
  state.counters["step_dropped_per_h"] = static_cast<double>(stepped);
  state.counters["step_repeated_per_h"] = static_cast<double>(run.repeated[0] + run.repeated[1]);
  state.counters["apart_ms"] = apart;
  state.counters["x_realtime"] = benchmark::Counter(p.seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MixerDrift_OneHour)->Arg(-200)->Arg(-50)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmira

BENCHMARK_MAIN();
