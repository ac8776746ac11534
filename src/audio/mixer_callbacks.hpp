#pragma once
// The data callbacks of the capture streams: while CAPTURE_RUNNING is set,
// each block's level goes to the page ("mic-volume", throttled), the block
// becomes 16 kHz mono and goes to the mixer (source "auto") or straight into
// the chunk channel. While PAUSED is set a block is handed on as silence of
// its length: the levels go on, nothing heard reaches recognition, and the
// mixer's placement keeps the time as recorded. They run on the stream's
// callback thread, wait for nothing but the mixer's lock and the pause's,
// and never throw.
#include <cstdint>
#include <memory>
#include <span>

#include "audio/mixer.hpp"
#include "core/process_values.hpp"
#include "core/shared_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"

namespace velmira {

// One per stream, owned by the stream's callback.
struct CallbackContext {
  AppHandlePtr handle;
  Sender<AudioChunk> chunk_sender;
  std::shared_ptr<AudioMixer> mixer;
  std::uint32_t sample_rate = 16000;  // unused by on_mic_block_16k
  std::uint16_t channels = 1;         // unused by on_mic_block_16k
  bool use_mixer = false;             // true exactly when the source is "auto"
  const Clock* clock = &real_clock();  // wall clock of the level throttle
  // The pause gate's state: the pauses this stream has seen begin, and how
  // much closing silence it still owes the last one.
  std::uint64_t pauses_seen = PAUSES_BEGUN.load();
  std::uint64_t silence_owed = 0;
};

// Native microphone stream (1 channel, 16000 Hz, float): the block is handed
// on exactly as delivered, without clamping.
void on_mic_block_16k(CallbackContext& ctx, std::span<const float> block);

// Microphone in the device's own format.
void on_mic_block(CallbackContext& ctx, std::span<const float> block);
void on_mic_block(CallbackContext& ctx, std::span<const std::int16_t> block);

// Loopback of the output device, in its own format.
void on_loopback_block(CallbackContext& ctx, std::span<const float> block);
void on_loopback_block(CallbackContext& ctx, std::span<const std::int16_t> block);

}  // namespace velmira
