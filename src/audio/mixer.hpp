#pragma once
// Sums the microphone and the loopback (both 16 kHz mono) into the chunk
// channel when both sources are captured.
#include <span>
#include <vector>

#include "core/shared_types.hpp"
#include "platform/channel.hpp"
#include "platform/guarded.hpp"

namespace velmira {

enum class MixerSide { Mic, Loopback };

// What the mixer's lock guards.
struct MixerState {
  explicit MixerState(Sender<AudioChunk> sender);
  Sender<AudioChunk> chunk_sender;
  std::vector<float> mic_queue;       // oldest sample first
  std::vector<float> loopback_queue;  // oldest sample first
};

// Sends what can go out now: first the common part of both queues, summed and
// clamped to [-1, 1]; then one side alone, unchanged, when it holds at least
// 480 samples while the other holds fewer than 80. Afterwards neither queue
// holds 480 samples or more. A gone receiver drops the chunks silently.
void mix_pending(MixerState& state);

// One per pipeline, shared by the capture thread and the stream callbacks.
class AudioMixer {
 public:
  explicit AudioMixer(Sender<AudioChunk> chunk_sender);

  // Under the lock: appends the samples to that side's queue, then
  // mix_pending. Once the lock is poisoned, blocks are dropped.
  void append(MixerSide side, std::span<const float> samples);

  // The guarded state, for the owner to inspect.
  Guarded<MixerState>& state() { return state_; }

 private:
  Guarded<MixerState> state_;
};

}  // namespace velmira
