/*
 * Measures runs of samples and throttles the "mic-volume" event: emit_mic_volume compares the wall
 * time from unix_time_ms with LAST_MIC_VOLUME_MS and, once 80 ms have passed, stores the new time
 * and sends the level as text from mic_volume_payload.
 */
#include "audio/level.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace velmira {

std::atomic<std::uint64_t> LAST_MIC_VOLUME_MS{0};

namespace {
constexpr std::uint64_t kMicVolumeIntervalMs = 80;
}  // namespace

float rms_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  const float mean = sum / static_cast<float>(samples.size());
  // A NaN mean fails this test and reads as silence.
  if (!(mean >= 0.0f)) return 0.0f;
  return std::fmin(1.0f, std::sqrt(mean));
}

float peak_magnitude(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    const float m = std::fabs(s);
    if (m > peak) peak = m;
  }
  return peak;
}

std::uint64_t unix_time_ms(const Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // A time before 1970 gives a negative count, which reads as 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string mic_volume_payload(float level) {
  if (!std::isfinite(level)) return "null";
  // The shortest text that reads back as the same float, with a decimal
  // point on whole numbers and no padding in the exponent ("1e-5").
  char buf[32];
  std::string text(buf, std::to_chars(buf, buf + sizeof buf, level).ptr);
  const auto e = text.find('e');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
    const bool negative = exponent[0] == '-';
    // Strips the exponent's sign and leading zeros: "-05" becomes "5", so "1e-05" comes out as
    // "1e-5".
    exponent.erase(0, exponent.find_first_not_of("+-0"));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  // A whole number such as 2.0f prints as "2" and leaves as "2.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void emit_mic_volume(AppHandle& handle, float level, const Clock& clock) {
  const std::uint64_t now = unix_time_ms(clock);
  const std::uint64_t last = LAST_MIC_VOLUME_MS.load();
  // With the last event at 1000 and a clock set back to 900, elapsed is 0, and nothing is sent
  // until the wall time reaches 1080.
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed < kMicVolumeIntervalMs) return;
  LAST_MIC_VOLUME_MS.store(now);
  (void)handle.emit_text("mic-volume", mic_volume_payload(level));
}

}  // namespace velmira
