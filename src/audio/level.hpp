#pragma once
// The level of a run of samples and the throttled "mic-volume" event.
#include <atomic>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/clock.hpp"

namespace velmira {

// Root mean square of the samples: squares added in order into a 32-bit
// float, divided by the count as a 32-bit float, square root limited to 1.0.
// An empty run, or a mean that is not a number, gives 0.
float rms_level(std::span<const float> samples);

// The largest absolute sample value, starting from 0 (NaN samples are skipped).
float peak_magnitude(std::span<const float> samples);

// Wall-clock time of the last "mic-volume" event in milliseconds since 1970,
// shared by every stream of the process; plain atomic loads and stores.
extern std::atomic<std::uint64_t> LAST_MIC_VOLUME_MS;

// Milliseconds since 1970 on the clock's wall time; 0 for a time before 1970.
std::uint64_t unix_time_ms(const Clock& clock = real_clock());

// The event's payload: the level as a bare JSON number whose text is the
// shortest that reads back as the same 32-bit float; null when not finite.
std::string mic_volume_payload(float level);

// Emits "mic-volume" with the level unless less than 80 ms have passed since
// the last one (a clock set back counts as no time passed). A failed emit is
// ignored.
void emit_mic_volume(AppHandle& handle, float level, const Clock& clock = real_clock());

}  // namespace velmira
