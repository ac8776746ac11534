#include "audio/mixer_callbacks.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/level.hpp"
#include "audio/mono.hpp"
#include "audio/segmenter.hpp"
#include "core/process_values.hpp"

namespace velmira {

namespace {

// Exceptions (an allocation failure) must not unwind into the audio library's
// thread. One thrown under the mixer's lock has poisoned it on the way out,
// so the mixer drops later blocks.
template <typename F>
void without_exceptions(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

void report_level(CallbackContext& ctx, std::span<const float> block) {
  if (ctx.handle) emit_mic_volume(*ctx.handle, rms_level(block), *ctx.clock);
}

// Each pause that begins is followed by at least the silence that ends an
// utterance, even when it is resumed sooner: what was said before it is
// never glued to what follows the resume.
constexpr std::uint64_t kPauseClosingSilence = SegmenterConfig{}.end_silence_samples;

// Silences what is heard while paused, at the moment it is recorded, so a
// recogniser that lags behind can neither hear the pause nor lose what came
// before it.
void gate_for_pause(CallbackContext& ctx, AudioChunk& samples) {
  bool paused = false;
  std::uint64_t begun = 0;
  {
    auto guard = PAUSED.lock();
    paused = *guard;
    begun = PAUSES_BEGUN.load();
  }
  if (begun != ctx.pauses_seen) {
    ctx.pauses_seen = begun;
    ctx.silence_owed = kPauseClosingSilence;
  }
  const std::size_t silenced =
      paused ? samples.size() : static_cast<std::size_t>(std::min<std::uint64_t>(ctx.silence_owed, samples.size()));
  std::fill_n(samples.begin(), silenced, 0.0f);
  ctx.silence_owed -= std::min<std::uint64_t>(ctx.silence_owed, silenced);
}

void hand_off(CallbackContext& ctx, MixerSide side, AudioChunk samples) {
  gate_for_pause(ctx, samples);
  if (ctx.use_mixer) {
    if (ctx.mixer) ctx.mixer->append(side, samples);
  } else {
    // A gone recogniser makes this a silent drop.
    (void)ctx.chunk_sender.send(std::move(samples));
  }
}

void on_float_block(CallbackContext& ctx, MixerSide side, std::span<const float> block) {
  if (!CAPTURE_RUNNING.load()) return;
  without_exceptions([&] {
    report_level(ctx, block);
    hand_off(ctx, side, to_mono_16k(block, ctx.sample_rate, ctx.channels));
  });
}

void on_i16_block(CallbackContext& ctx, MixerSide side, std::span<const std::int16_t> block) {
  if (!CAPTURE_RUNNING.load()) return;
  without_exceptions([&] {
    const std::vector<float> samples = samples_from_i16(block);
    report_level(ctx, samples);
    hand_off(ctx, side, to_mono_16k(samples, ctx.sample_rate, ctx.channels));
  });
}

}  // namespace

void on_mic_block_16k(CallbackContext& ctx, std::span<const float> block) {
  if (!CAPTURE_RUNNING.load()) return;
  without_exceptions([&] {
    report_level(ctx, block);
    hand_off(ctx, MixerSide::Mic, AudioChunk(block.begin(), block.end()));
  });
}

void on_mic_block(CallbackContext& ctx, std::span<const float> block) {
  on_float_block(ctx, MixerSide::Mic, block);
}

void on_mic_block(CallbackContext& ctx, std::span<const std::int16_t> block) {
  on_i16_block(ctx, MixerSide::Mic, block);
}

void on_loopback_block(CallbackContext& ctx, std::span<const float> block) {
  on_float_block(ctx, MixerSide::Loopback, block);
}

void on_loopback_block(CallbackContext& ctx, std::span<const std::int16_t> block) {
  on_i16_block(ctx, MixerSide::Loopback, block);
}

}  // namespace velmira
