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
constexpr std::chrono::nanoseconds kSamplePeriod{62'500};  // 1/16000 s

const char* side_name(MixerSide s) { return s == MixerSide::Mic ? "microphone" : "loopback"; }
MixerSide other_side(MixerSide s) { return s == MixerSide::Mic ? MixerSide::Loopback : MixerSide::Mic; }
int index_of(MixerSide s) { return s == MixerSide::Mic ? 0 : 1; }

std::chrono::nanoseconds duration_of(std::int64_t samples) { return samples * kSamplePeriod; }

// The nearest whole number of samples in `d`.
std::int64_t samples_in(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count(), half = kSamplePeriod.count() / 2;
  return ns >= 0 ? (ns + half) / kSamplePeriod.count() : -((-ns + half) / kSamplePeriod.count());
}

// Removes the first n queued samples, and the arrivals they ended.
void pop_front(MixerSideState& s, std::size_t n) {
  s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
  s.front += static_cast<std::int64_t>(n);
  while (!s.arrivals.empty() && s.arrivals.front().end <= s.front) s.arrivals.pop_front();
}

// Moves the side's queued samples `by` places on the timeline.
void shift(MixerSideState& s, std::int64_t by) {
  s.front += by;
  for (auto& a : s.arrivals) a.end += by;
}

// Drops the side's samples whose place has already gone out; returns how many.
std::int64_t drop_gone(MixerState& state, MixerSideState& s) {
  if (s.front >= state.sent) return 0;
  const auto late = static_cast<std::size_t>(std::min(state.sent - s.front, static_cast<std::int64_t>(s.queue.size())));
  pop_front(s, late);
  return static_cast<std::int64_t>(late);
}

// Places `s` beside the other side's samples recorded at the same time.
void align(MixerState& state, MixerSide side) {
  MixerSideState& s = state.side(side);
  const MixerSideState& other = state.side(other_side(side));
  if (!other.placed) return;
  const std::int64_t wanted = other.origin() + samples_in(s.recorded_from - other.recorded_from);
  shift(s, wanted - s.origin());
}

// Takes the block that has just arrived (`now`) into the estimate of the
// side's start: each block arrives at or after the moment its last sample
// was recorded.
void estimate_start(MixerSideState& s, MixerTime now) {
  const MixerTime start = now - duration_of(s.delivered);
  if (now - s.window_from >= kMixerTrackWindow) {
    s.previous_earliest = s.window_earliest;
    s.window_from = now;
    s.window_earliest = start;
  } else {
    s.window_earliest = std::min(s.window_earliest, start);
  }
  const MixerTime earliest = s.previous_earliest ? std::min(*s.previous_earliest, s.window_earliest) : s.window_earliest;
  if (now - s.placed_at < kMixerSettle) {
    s.recorded_from = earliest;
  } else {
    // Since the side's previous block, at most kMixerTrackSlew per second.
    const auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.estimated_at) *
                      kMixerTrackSlew.count() / 1'000'000;
    s.recorded_from += std::clamp(earliest - s.recorded_from, -most, most);
  }
  s.estimated_at = now;
}

// The settled side placed last, whose newest block is queued, follows the
// other side by one sample when the estimates put it further off than the
// slack: its newest sample is repeated (the rest comes one place later) or
// dropped (one place earlier).
void follow(MixerState& state, MixerSide side) {
  MixerSideState& s = state.side(side);
  const MixerSideState& other = state.side(other_side(side));
  if (!other.placed || s.queue.empty()) return;
  const std::int64_t wanted = other.origin() + samples_in(s.recorded_from - other.recorded_from);
  const std::int64_t off = wanted - s.origin();
  static constexpr std::int64_t slack = kMixerTrackSlack.count() * kSamplesPerMs;
  if (off > slack) {
    s.queue.push_back(s.queue.back());
    ++s.steps_repeated;
  } else if (off < -slack) {
    s.queue.pop_back();
    ++s.steps_dropped;
  } else {
    return;
  }
  if (!s.arrivals.empty()) s.arrivals.back().end = s.next();
}

void send_alone(MixerState& state, MixerSideState& s, std::size_t n, AudioChunk& out) {
  out.insert(out.end(), s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
  pop_front(s, n);
  state.sent += static_cast<std::int64_t>(n);
}

void send_mixed(MixerState& state, std::size_t n, AudioChunk& out) {
  const std::size_t at = out.size();
  out.resize(at + n);
  const float* mic = state.mic.queue.data();
  const float* loop = state.loopback.queue.data();
  for (std::size_t i = 0; i < n; ++i) out[at + i] = std::clamp(mic[i] + loop[i], -1.0f, 1.0f);
  pop_front(state.mic, n);
  pop_front(state.loopback, n);
  state.sent += static_cast<std::int64_t>(n);
}

// How many of the side's queued samples have waited kMixerHold or longer.
std::size_t waited_out(const MixerSideState& s, MixerTime now) {
  std::int64_t end = s.front;
  for (const auto& a : s.arrivals) {
    if (now - a.at < kMixerHold) break;
    end = a.end;
  }
  return static_cast<std::size_t>(std::max(std::min(end, s.next()) - s.front, std::int64_t{0}));
}

// How many samples of `s`, whose front is where the output stands, may go
// out alone now, `other` having no sample there.
std::size_t alone_now(const MixerSideState& s, const MixerSideState& other, MixerTime now, bool settling) {
  if (!other.queue.empty()) {
    // The other side's samples start further on: nothing of it will come for
    // these places, unless its place is still being refined.
    const auto before = std::min(s.queue.size(), static_cast<std::size_t>(other.front - s.front));
    if (!settling || waited_out(other, now) > 0) return before;
    return std::min(before, waited_out(s, now));
  }
  if (!other.has_stream) return s.queue.size() >= kAloneMinimum ? s.queue.size() : 0;
  return waited_out(s, now);
}

std::string drops_line(const MixerDropReport& r, std::chrono::nanoseconds over) {
  const std::int64_t total = r.samples[0] + r.samples[1];
  if (r.runs == 1) {
    const MixerSide side = r.samples[0] > 0 ? MixerSide::Mic : MixerSide::Loopback;
    return fmt::format("[audio] Dropped {} late {} samples ({} ms) whose {} partners had already gone out alone", total,
                       side_name(side), total / kSamplesPerMs, side_name(other_side(side)));
  }
  return fmt::format(
      "[audio] Dropped {} late samples ({} ms; {} microphone, {} loopback) in {} runs over {} s, whose partners had "
      "already gone out alone",
      total, total / kSamplesPerMs, r.samples[0], r.samples[1], r.runs,
      std::chrono::duration_cast<std::chrono::seconds>(over).count());
}

void count_drops(MixerDropReport& r, MixerSide side, std::int64_t samples, MixerTime now) {
  if (r.runs == 0) r.first_untold = now;
  r.samples[index_of(side)] += samples;
  ++r.runs;
}

// The line about the drops not yet told; the report starts afresh.
std::string take_drops_line(MixerDropReport& r, MixerTime now) {
  std::string line = drops_line(r, now - r.first_untold);
  r = MixerDropReport{};
  r.last_line = now;
  return line;
}

// The line about the drops not yet told, when one may go out at `now`.
std::optional<std::string> due_drops_line(MixerDropReport& r, MixerTime now) {
  if (r.runs == 0) return std::nullopt;
  if (r.last_line && now - *r.last_line < kMixerReportInterval) return std::nullopt;
  return take_drops_line(r, now);
}

}  // namespace

MixerState::MixerState(Sender<AudioChunk> sender, const Clock& c) : chunk_sender(std::move(sender)), clock(&c) {
  mic.queue.reserve(kQueueReserve);
  loopback.queue.reserve(kQueueReserve);
}

MixerSideState* MixerState::settling(MixerTime now) {
  MixerSideState& s = side(newest);
  if (!s.placed || !side(other_side(newest)).placed || now - s.placed_at >= kMixerSettle) return nullptr;
  return &s;
}

std::optional<std::string> place_block(MixerState& state, MixerSide side, std::span<const float> samples) {
  if (samples.empty()) return std::nullopt;
  MixerSideState& s = state.side(side);
  const auto now = state.clock->steady_now();
  const auto n = static_cast<std::int64_t>(samples.size());

  bool place_anew = !s.placed;
  if (s.placed && s.next() + n <= state.sent) {
    // Every partner has gone out alone. A backlog catches up within one
    // burst; a side still wholly late after the hold has lost its place.
    if (!s.wholly_late_since) {
      s.wholly_late_since = now;
    } else if (now - *s.wholly_late_since >= kMixerHold) {
      place_anew = true;
    }
  }
  if (place_anew) {
    s.queue.clear();
    s.arrivals.clear();
    s.placed = true;
    s.front = state.sent;
    s.delivered = 0;
    s.placed_at = now;
    s.window_from = now;
    s.window_earliest = now;
    s.previous_earliest.reset();
    s.estimated_at = now;
    state.newest = side;
  }
  s.queue.insert(s.queue.end(), samples.begin(), samples.end());
  s.delivered += n;
  s.arrivals.push_back({s.next(), now});
  estimate_start(s, now);
  if (state.settling(now)) {
    align(state, state.newest);
  } else if (side == state.newest) {
    follow(state, side);
  }

  for (MixerSide x : {side, other_side(side)}) state.side(x).late_dropped += drop_gone(state, state.side(x));
  if (!s.queue.empty()) {
    s.wholly_late_since.reset();
    if (s.late_dropped > 0) count_drops(state.drops, side, std::exchange(s.late_dropped, 0), now);
  }
  return due_drops_line(state.drops, now);
}

void mix_pending(MixerState& state) {
  const auto now = state.clock->steady_now();
  const bool settling = state.settling(now) != nullptr;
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
    const std::size_t n = alone_now(here, mic_here ? loop : mic, now, settling);
    if (n == 0) break;
    send_alone(state, here, n, out);
  }
  if (!out.empty()) (void)state.chunk_sender.send(std::move(out));
}

std::optional<std::string> untold_drops(MixerState& state) {
  if (state.drops.runs == 0) return std::nullopt;
  return take_drops_line(state.drops, state.clock->steady_now());
}

AudioMixer::AudioMixer(Sender<AudioChunk> chunk_sender, const Clock& clock)
    : state_(MixerState(std::move(chunk_sender), clock)) {}

AudioMixer::~AudioMixer() {
  std::optional<std::string> line;
  {
    auto guard = state_.lock();
    if (!guard.poisoned()) line = untold_drops(*guard);
  }
  if (line) log_line(*line);
}

void AudioMixer::append(MixerSide side, std::span<const float> samples) {
  if (samples.empty()) return;
  std::optional<std::string> drops_line;
  {
    auto guard = state_.lock();
    if (guard.poisoned()) return;
    drops_line = place_block(*guard, side, samples);
    mix_pending(*guard);
  }
  if (drops_line) log_line(*drops_line);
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
