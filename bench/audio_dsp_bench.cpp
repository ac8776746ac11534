// How many times faster than real time the capture-side conversion (48 kHz
// stereo to 16 kHz mono) and the utterance segmenter run. The "x_realtime"
// counter is seconds of audio handled per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mono.hpp"
#include "audio/segmenter.hpp"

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

}  // namespace
}  // namespace velmira

BENCHMARK_MAIN();
