#pragma once
// Sums the microphone and the loopback (both 16 kHz mono) into the chunk
// channel when both sources are captured.
//
// The two streams record in real time but hand their blocks over on their
// own threads, in runs and late by some jitter, so the mixer is a small
// jitter buffer: every sample has a place on one timeline (the count of
// samples its side has delivered, from where the side was placed), and an
// output sample is the sum of the two samples at the same place. A sample
// whose partner has not arrived waits for it, but not longer than
// kMixerHold; then it goes out alone. A partner that arrives after that is
// dropped, so the output never runs longer than real time; each run of such
// drops is counted in one log line.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/shared_types.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"

namespace velmira {

enum class MixerSide { Mic, Loopback };

// How long a sample waits for its partner from the other stream: well above
// the runs and jitter of a live server (under 100 ms), short enough that a
// stalled or vanished stream costs the other little delay.
inline constexpr std::chrono::milliseconds kMixerHold{150};

// One side's samples not yet sent, and where they sit on the timeline.
struct MixerSideState {
  std::vector<float> queue;   // oldest sample first
  std::int64_t front = 0;     // timeline place of queue[0] (or of the next sample when empty)
  bool placed = false;        // false until the side's first block (and again when it must be placed anew)
  bool has_stream = true;     // false: this side will deliver nothing, the other never waits for it
  // Where each queued block ends and when it arrived, oldest first.
  struct Arrival {
    std::int64_t end;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Arrival> arrivals;
  // Samples dropped in the current run of late blocks, and since when every
  // block of that run came wholly late.
  std::int64_t late_dropped = 0;
  std::optional<std::chrono::steady_clock::time_point> wholly_late_since;

  std::int64_t next() const { return front + static_cast<std::int64_t>(queue.size()); }
};

// What the mixer's lock guards.
struct MixerState {
  MixerState(Sender<AudioChunk> sender, const Clock& clock);
  Sender<AudioChunk> chunk_sender;
  const Clock* clock;
  MixerSideState mic;
  MixerSideState loopback;
  std::int64_t sent = 0;  // timeline place of the next output sample

  MixerSideState& side(MixerSide s) { return s == MixerSide::Mic ? mic : loopback; }
};

// Puts a block on its side's timeline after that side's earlier samples.
// A side's first block goes where the output stands, unless the other side
// has already gone out alone: then, like a block of a side that has come
// wholly late for longer than kMixerHold (it lost samples, or its clock runs
// slow), it is taken to be as recent as the other side's newest sample.
// Samples whose place has already gone out are dropped; when a run of late
// blocks ends, the text of its one log line is returned. An empty block
// changes nothing.
std::optional<std::string> place_block(MixerState& state, MixerSide side, std::span<const float> samples);

// Sends, as one chunk, what can go out now: the sum of both sides where both
// have samples (clamped to [-1, 1]); one side alone, unchanged, where the
// other side has no sample and will have none (its samples start later, or
// it has no stream and this side holds at least 480 samples), or where the
// side's samples have waited kMixerHold. A gone receiver drops the chunk
// silently.
void mix_pending(MixerState& state);

// One per pipeline, shared by the capture thread and the stream callbacks.
class AudioMixer {
 public:
  explicit AudioMixer(Sender<AudioChunk> chunk_sender, const Clock& clock = real_clock());

  // Under the lock: place_block, then mix_pending; a run of late blocks that
  // ended is logged once the lock is released. Once the lock is poisoned,
  // blocks are dropped.
  void append(MixerSide side, std::span<const float> samples);

  // The side will deliver nothing (its stream could not be opened): the
  // other side goes out alone without waiting, in chunks of 480 samples or
  // more.
  void without(MixerSide side);
  // The side, which has delivered nothing yet, has a stream after all (it
  // opened later than the other): the other side waits for its samples again.
  void with(MixerSide side);

  // The guarded state, for the owner to inspect.
  Guarded<MixerState>& state() { return state_; }

 private:
  Guarded<MixerState> state_;
};

}  // namespace velmira
