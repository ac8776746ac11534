#include "audio/mixer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmira {

namespace {
constexpr std::size_t kQueueReserve = 4800;
// Without a partner stream a side goes out once it has 30 ms.
constexpr std::size_t kAloneMinimum = 480;
constexpr std::int64_t kSamplesPerMs = 16;

const char* side_name(MixerSide s) { return s == MixerSide::Mic ? "microphone" : "loopback"; }
MixerSide other_side(MixerSide s) { return s == MixerSide::Mic ? MixerSide::Loopback : MixerSide::Mic; }

// Removes the first n queued samples, and the arrivals they ended.
void pop_front(MixerSideState& s, std::size_t n) {
  s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
  s.front += static_cast<std::int64_t>(n);
  while (!s.arrivals.empty() && s.arrivals.front().end <= s.front) s.arrivals.pop_front();
}

void send_alone(MixerState& state, MixerSideState& s, std::size_t n, AudioChunk& out) {
  out.insert(out.end(), s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
  pop_front(s, n);
  state.sent += static_cast<std::int64_t>(n);
}

void send_mixed(MixerState& state, std::size_t n, AudioChunk& out) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::clamp(state.mic.queue[i] + state.loopback.queue[i], -1.0f, 1.0f));
  pop_front(state.mic, n);
  pop_front(state.loopback, n);
  state.sent += static_cast<std::int64_t>(n);
}

// How many of the side's queued samples have waited kMixerHold or longer.
std::size_t waited_out(const MixerSideState& s, std::chrono::steady_clock::time_point now) {
  std::int64_t end = s.front;
  for (const auto& a : s.arrivals) {
    if (now - a.at < kMixerHold) break;
    end = a.end;
  }
  return static_cast<std::size_t>(std::min(end, s.next()) - s.front);
}

// How many samples of `s`, whose front is where the output stands, may go
// out alone now, `other` having no sample there.
std::size_t alone_now(const MixerSideState& s, const MixerSideState& other, std::chrono::steady_clock::time_point now) {
  // The other side's samples start further on: nothing of it will come for these places.
  if (!other.queue.empty()) return std::min(s.queue.size(), static_cast<std::size_t>(other.front - s.front));
  if (!other.has_stream) return s.queue.size() >= kAloneMinimum ? s.queue.size() : 0;
  return waited_out(s, now);
}

}  // namespace

MixerState::MixerState(Sender<AudioChunk> sender, const Clock& c) : chunk_sender(std::move(sender)), clock(&c) {
  mic.queue.reserve(kQueueReserve);
  loopback.queue.reserve(kQueueReserve);
}

std::optional<std::string> place_block(MixerState& state, MixerSide side, std::span<const float> samples) {
  if (samples.empty()) return std::nullopt;
  MixerSideState& s = state.side(side);
  const MixerSideState& other = state.side(other_side(side));
  const auto now = state.clock->steady_now();
  const auto n = static_cast<std::int64_t>(samples.size());
  // Once the output has gone on without this side: as recent as the other
  // side's newest sample, but not before the output.
  const std::int64_t beside_other = state.sent > 0 ? std::max(other.next() - n, state.sent) : state.sent;

  std::int64_t at = s.next();
  if (!s.placed) {
    at = beside_other;
    s.placed = true;
  } else if (at + n <= state.sent) {
    // Every partner has gone out alone. A backlog catches up within one
    // burst; a side still wholly late after the hold has lost its place.
    if (!s.wholly_late_since) {
      s.wholly_late_since = now;
    } else if (now - *s.wholly_late_since >= kMixerHold) {
      at = beside_other;
    }
  }
  s.front = at - static_cast<std::int64_t>(s.queue.size());
  s.queue.insert(s.queue.end(), samples.begin(), samples.end());
  s.arrivals.push_back({at + n, now});

  if (s.front < state.sent) {
    const auto late = static_cast<std::size_t>(std::min(state.sent - s.front, static_cast<std::int64_t>(s.queue.size())));
    s.late_dropped += static_cast<std::int64_t>(late);
    pop_front(s, late);
  }
  if (s.queue.empty()) return std::nullopt;  // the run of late blocks goes on
  s.wholly_late_since.reset();
  if (s.late_dropped == 0) return std::nullopt;
  const std::int64_t dropped = std::exchange(s.late_dropped, 0);
  return fmt::format("[audio] Dropped {} late {} samples ({} ms) whose {} partners had already gone out alone",
                     dropped, side_name(side), dropped / kSamplesPerMs, side_name(other_side(side)));
}

void mix_pending(MixerState& state) {
  const auto now = state.clock->steady_now();
  AudioChunk out;
  for (;;) {
    MixerSideState& mic = state.mic;
    MixerSideState& loop = state.loopback;
    const bool mic_here = !mic.queue.empty() && mic.front == state.sent;
    const bool loop_here = !loop.queue.empty() && loop.front == state.sent;
    if (mic_here && loop_here) {
      send_mixed(state, std::min(mic.queue.size(), loop.queue.size()), out);
      continue;
    }
    if (!mic_here && !loop_here) {
      // No side has a sample where the output stands: those places stay empty.
      if (mic.queue.empty() && loop.queue.empty()) break;
      std::int64_t next = INT64_MAX;
      for (const MixerSideState* s : {&mic, &loop})
        if (!s->queue.empty()) next = std::min(next, s->front);
      state.sent = next;
      continue;
    }
    MixerSideState& here = mic_here ? mic : loop;
    const std::size_t n = alone_now(here, mic_here ? loop : mic, now);
    if (n == 0) break;
    send_alone(state, here, n, out);
  }
  if (!out.empty()) (void)state.chunk_sender.send(std::move(out));
}

AudioMixer::AudioMixer(Sender<AudioChunk> chunk_sender, const Clock& clock)
    : state_(MixerState(std::move(chunk_sender), clock)) {}

void AudioMixer::append(MixerSide side, std::span<const float> samples) {
  if (samples.empty()) return;
  std::optional<std::string> late_line;
  {
    auto guard = state_.lock();
    if (guard.poisoned()) return;
    late_line = place_block(*guard, side, samples);
    mix_pending(*guard);
  }
  if (late_line) log_line(*late_line);
}

void AudioMixer::without(MixerSide side) {
  auto guard = state_.lock();
  if (guard.poisoned()) return;
  guard->side(side).has_stream = false;
  mix_pending(*guard);
}

void AudioMixer::with(MixerSide side) {
  auto guard = state_.lock();
  if (guard.poisoned()) return;
  guard->side(side).has_stream = true;
}

}  // namespace velmira
