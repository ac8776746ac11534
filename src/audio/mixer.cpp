#include "audio/mixer.hpp"

#include <algorithm>
#include <utility>

namespace velmira {

namespace {
constexpr std::size_t kQueueReserve = 4800;
// A side goes out alone once it has 30 ms while the other has under 5 ms.
constexpr std::size_t kAloneMinimum = 480;
constexpr std::size_t kOtherSideQuiet = 80;

void send_alone(MixerState& state, std::vector<float>& queue) {
  (void)state.chunk_sender.send(AudioChunk(queue.begin(), queue.end()));
  queue.clear();
}
}  // namespace

MixerState::MixerState(Sender<AudioChunk> sender) : chunk_sender(std::move(sender)) {
  mic_queue.reserve(kQueueReserve);
  loopback_queue.reserve(kQueueReserve);
}

void mix_pending(MixerState& state) {
  auto& mic = state.mic_queue;
  auto& loop = state.loopback_queue;
  const std::size_t n = std::min(mic.size(), loop.size());
  if (n > 0) {
    AudioChunk mixed(n);
    for (std::size_t i = 0; i < n; ++i) mixed[i] = std::clamp(mic[i] + loop[i], -1.0f, 1.0f);
    mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(n));
    loop.erase(loop.begin(), loop.begin() + static_cast<std::ptrdiff_t>(n));
    (void)state.chunk_sender.send(std::move(mixed));
  }
  if (mic.size() >= kAloneMinimum && loop.size() < kOtherSideQuiet) {
    send_alone(state, mic);
  } else if (loop.size() >= kAloneMinimum && mic.size() < kOtherSideQuiet) {
    send_alone(state, loop);
  }
}

AudioMixer::AudioMixer(Sender<AudioChunk> chunk_sender) : state_(MixerState(std::move(chunk_sender))) {}

void AudioMixer::append(MixerSide side, std::span<const float> samples) {
  auto guard = state_.lock();
  if (guard.poisoned()) return;
  auto& queue = side == MixerSide::Mic ? guard->mic_queue : guard->loopback_queue;
  queue.insert(queue.end(), samples.begin(), samples.end());
  mix_pending(*guard);
}

}  // namespace velmira
