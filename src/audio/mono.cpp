/*
 * Turns captured sample blocks into mono float samples at the recognition rate. 16-bit input is
 * scaled first; to_mono_16k then downmixes and clamps, and calls the linear resampler only when
 * the rate differs.
 */
#include "audio/mono.hpp"

#include <algorithm>

#include "audio/resampler.hpp"

namespace velmira {

std::vector<float> samples_from_i16(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; });
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) {
    std::vector<float> out(interleaved.size());
    std::transform(interleaved.begin(), interleaved.end(), out.begin(),
                   [](float s) { return std::clamp(s, -1.0f, 1.0f); });
    return out;
  }
  const std::size_t frames = interleaved.size() / channels;
  const auto divisor = static_cast<float>(channels);
  std::vector<float> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = interleaved.data() + f * channels;
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
    // Two channels holding 0.8 and 0.6 give 0.7, while 1.0 and 1.0 sum to 2.0, halve to 1.0 and
    // pass the clamp unchanged.
    out[f] = std::clamp(sum / divisor, -1.0f, 1.0f);
  }
  return out;
}

std::vector<float> to_mono_16k(std::span<const float> interleaved, std::uint32_t sample_rate,
                               std::uint16_t channels) {
  // An empty block returns at once, so neither the downmix nor the resampler sees it.
  if (interleaved.empty()) return {};
  std::vector<float> mono = downmix_to_mono(interleaved, channels);
  if (sample_rate == kRecognitionSampleRate) return mono;
  return resample_linear_to_16k(mono, sample_rate);
}

}  // namespace velmira
