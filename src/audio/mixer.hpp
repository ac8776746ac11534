#pragma once
// Sums the microphone and the loopback (both 16 kHz mono) into the chunk
// channel when both sources are captured.
//
// The two streams record in real time but hand their blocks over on their
// own threads, in runs and late by some jitter, so the mixer is a small
// jitter buffer: every sample has a place on one timeline, and an output
// sample is the sum of the two samples at the same place. A side is placed
// by when its samples were recorded, beside the other side's samples of
// that moment: each block arrives at or after the moment its last sample
// was recorded, so the earliest start that a side's arrivals allow (arrival
// minus the samples delivered by then) is when its recording began, and the
// two starts give the distance between the sides. Right after a side has
// been placed that estimate rests on few blocks, so for kMixerSettle it is
// refined with every block of either side, and the other side's samples
// before it go out alone only once they have waited kMixerHold (the side may
// yet move onto them); after that the side goes on by its sample count.
//
// The two devices record by two crystals, which commonly differ by tens of
// parts per million: by sample count alone the sides drift apart by
// milliseconds a minute. So each side's start keeps being estimated from
// its recent arrivals (kMixerTrackWindow), and the side placed last follows
// the other: when its place is more than kMixerTrackSlack from where the
// estimates put it, one of its samples is repeated or dropped, at most one
// per block. A single sample is not heard, and every other one stays as it
// was recorded.
//
// A sample whose partner has not arrived waits for it, but not longer than
// kMixerHold; then it goes out alone. A partner that arrives after that is
// dropped, so the output never runs longer than real time; drops are
// counted in at most one log line a minute.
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

// How long a newly placed side's place is still refined: long enough for
// some tens of blocks, so that at least one of them came with little delay.
inline constexpr std::chrono::milliseconds kMixerSettle{1000};

// Each side's start is estimated from its arrivals of the last one to two
// of these: long enough that some block came with little delay, short
// enough that a drift of 200 ppm moves it by under 2 ms meanwhile.
inline constexpr std::chrono::seconds kMixerTrackWindow{4};

// How fast a settled side's estimated start may move, per second of the
// clock: five times a drift of 200 ppm. A side's estimate thus follows its
// clock, not a burst of blocks (which, arriving at one moment, looks like a
// clock that races ahead).
inline constexpr std::chrono::microseconds kMixerTrackSlew{1000};

// How far a settled side may sit from its estimated place before one of its
// samples is repeated or dropped: above what the estimates wander by
// jitter, well below what is heard as an echo.
inline constexpr std::chrono::milliseconds kMixerTrackSlack{1};

// The most often a line about dropped samples is written.
inline constexpr std::chrono::seconds kMixerReportInterval{60};

using MixerTime = std::chrono::steady_clock::time_point;

// One side's samples not yet sent, and where they sit on the timeline.
struct MixerSideState {
  std::vector<float> queue;   // oldest sample first
  std::int64_t front = 0;     // timeline place of queue[0] (or of the next sample when empty)
  bool placed = false;        // false until the side's first block (and again when it must be placed anew)
  bool has_stream = true;     // false: this side will deliver nothing, the other never waits for it
  std::int64_t delivered = 0;  // samples since the side was placed
  MixerTime placed_at{};       // arrival of the block that placed it
  // Where it places the side: the earliest start of its recording that its
  // arrivals allow, and once settled that of its recent arrivals, followed
  // at most at kMixerTrackSlew.
  MixerTime recorded_from{};
  MixerTime estimated_at{};    // arrival of the block last taken into it
  // The earliest start that the arrivals of the current window allow, and,
  // once one has passed, those of the window before; and when the current
  // one began.
  MixerTime window_from{};
  MixerTime window_earliest{};
  std::optional<MixerTime> previous_earliest;
  // Single samples repeated and dropped to follow the other side's clock.
  std::int64_t steps_repeated = 0;
  std::int64_t steps_dropped = 0;
  // Where each queued block ends and when it arrived, oldest first.
  struct Arrival {
    std::int64_t end;
    MixerTime at;
  };
  std::deque<Arrival> arrivals;
  // Samples dropped in the current run of late blocks, and since when every
  // block of that run came wholly late.
  std::int64_t late_dropped = 0;
  std::optional<MixerTime> wholly_late_since;

  std::int64_t next() const { return front + static_cast<std::int64_t>(queue.size()); }
  // Timeline place of the side's first sample since it was placed.
  std::int64_t origin() const { return next() - delivered; }
};

// Dropped samples not yet told, and when the last line went out.
struct MixerDropReport {
  std::optional<MixerTime> last_line;
  MixerTime first_untold{};          // the first run not yet told
  std::int64_t samples[2] = {0, 0};  // per side: microphone, loopback
  std::int64_t runs = 0;
};

// What the mixer's lock guards.
struct MixerState {
  MixerState(Sender<AudioChunk> sender, const Clock& clock);
  Sender<AudioChunk> chunk_sender;
  const Clock* clock;
  MixerSideState mic;
  MixerSideState loopback;
  MixerSide newest = MixerSide::Mic;  // the side placed last
  std::int64_t sent = 0;              // timeline place of the next output sample
  MixerDropReport drops;

  MixerSideState& side(MixerSide s) { return s == MixerSide::Mic ? mic : loopback; }
  // The side placed last while its place is still refined.
  MixerSideState* settling(MixerTime now);
};

// Puts a block on its side's timeline after that side's earlier samples. A
// side's first block, and that of a side that has come wholly late for
// longer than kMixerHold (it lost samples), is placed beside the other
// side's samples recorded at the same time, or where the output stands when
// the other side has no place yet. A settled block of the side placed last
// may have its newest sample repeated or dropped to follow the other side's
// clock. Samples whose place has already gone out are dropped; the text of
// a line about drops is returned when one is due. An empty block changes
// nothing.
std::optional<std::string> place_block(MixerState& state, MixerSide side, std::span<const float> samples);

// Sends, as one chunk, what can go out now: the sum of both sides where both
// have samples (clamped to [-1, 1]); one side alone, unchanged, where the
// other side has no sample and will have none (its samples start later and
// its place is settled, or it has no stream and this side holds at least 480
// samples), or where the side's samples have waited kMixerHold. A gone
// receiver drops the chunk silently.
void mix_pending(MixerState& state);

// The line about drops not yet told, if any (for the end of the mixer).
std::optional<std::string> untold_drops(MixerState& state);

// One per pipeline, shared by the capture thread and the stream callbacks.
class AudioMixer {
 public:
  explicit AudioMixer(Sender<AudioChunk> chunk_sender, const Clock& clock = real_clock());
  // Tells the drops that no line has counted yet.
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  // Under the lock: place_block, then mix_pending; a line about drops is
  // logged once the lock is released. Once the lock is poisoned, blocks are
  // dropped.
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
