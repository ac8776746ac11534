/*
 * Converts mono audio at any rate to 16000 Hz by linear interpolation, one output sample per step
 * of ratio input frames.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>

namespace velmira {

std::vector<float> resample_linear_to_16k(std::span<const float> mono, std::uint32_t sample_rate) {
  const std::size_t frames = mono.size();
  if (frames == 0 || sample_rate == 0) return {};
  const double ratio = static_cast<double>(sample_rate) / static_cast<double>(kRecognitionSampleRate);
  const double length = std::round(static_cast<double>(frames) / ratio);
  // Catches a rounded length of zero: one frame at 48000 Hz gives round(0.333) = 0 and no output.
  if (!(length > 0.0)) return {};

  const auto out_len = static_cast<std::size_t>(length);
  std::vector<float> out(out_len);
  const std::size_t last = frames - 1;
  for (std::size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    // Both indices are held to the last frame, so positions near the end interpolate against it
    // rather than reading past the input.
    const std::size_t idx = std::min(static_cast<std::size_t>(pos), last);
    const std::size_t next = std::min(idx + 1, last);
    const auto frac = static_cast<float>(pos - static_cast<double>(idx));
    const float v = (1.0f - frac) * mono[idx] + frac * mono[next];
    out[i] = std::clamp(v, -1.0f, 1.0f);
  }
  return out;
}

}  // namespace velmira
