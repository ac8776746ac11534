#pragma once
// Conversion of captured blocks to 16 kHz mono float samples.
#include <cstdint>
#include <span>
#include <vector>

namespace velmira {

// Each 16-bit sample divided by 32767.0 (so -32768 gives just below -1).
std::vector<float> samples_from_i16(std::span<const std::int16_t> samples);

// Interleaved samples to mono, clamped to [-1, 1]. With 0 or 1 channel every
// sample is clamped; otherwise each whole frame becomes the mean of its
// channels (32-bit float sum in channel order, divided by the channel count)
// and the samples of an incomplete last frame are ignored.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// Mono, then resampled to 16000 Hz unless the rate is exactly 16000.
std::vector<float> to_mono_16k(std::span<const float> interleaved, std::uint32_t sample_rate,
                               std::uint16_t channels);

}  // namespace velmira
