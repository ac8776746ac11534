#pragma once
// Linear resampling of mono samples to 16000 Hz.
#include <cstdint>
#include <span>
#include <vector>

namespace velmira {

inline constexpr std::uint32_t kRecognitionSampleRate = 16000;

// Linear interpolation without a low-pass filter, positions in 64-bit float:
// output length = frames * 16000 / rate rounded half away from zero; sample i
// interpolates (in 32-bit float) between input floor(i * ratio) and the next
// one, clamped to [-1, 1]. At 48000 Hz this is every third input sample.
// A rate of 0 gives no output.
std::vector<float> resample_linear_to_16k(std::span<const float> mono, std::uint32_t sample_rate);

}  // namespace velmira
