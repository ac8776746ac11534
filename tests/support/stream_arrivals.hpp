#pragma once
// When the blocks of two capture streams (microphone and loopback, 16 kHz
// mono) reach the mixer, as a real sound server delivers them: each side
// records in real time, in blocks of a fixed length, but hands them over in
// runs of several blocks at once and late by a random jitter, in order per
// side; a side can stall for a while and then deliver what it recorded
// meanwhile at once. Each side's clock may run off by some parts per
// million, as two devices' crystals do. Used by the mixer's tests and its
// benchmark.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace velmira::testing {

constexpr std::int64_t kSamplesPerSecond = 16000;

struct StreamStall {
  int side = 0;              // 0 microphone, 1 loopback
  std::int64_t from_us = 0;  // nothing of that side arrives from here...
  std::int64_t to_us = 0;    // ...until here, when the backlog arrives at once
  bool backlog = true;       // false: what was recorded meanwhile is lost
};

struct ArrivalPattern {
  double seconds = 60.0;
  std::size_t block = 320;           // samples per block (20 ms)
  int run = 2;                       // blocks handed over together
  std::int64_t jitter_us = 40'000;   // each run up to this much later
  std::int64_t start_us[2] = {0, 0};  // when each side's first sample was recorded
  // How far each side's clock is off: it records 16000 × (1 + ppm / 10^6)
  // samples per second of the arrivals' clock.
  double ppm[2] = {0.0, 0.0};
  std::vector<StreamStall> stalls;
  std::uint32_t seed = 1;
};

struct StreamArrival {
  int side = 0;
  std::int64_t at_us = 0;       // arrival time
  std::size_t first = 0;        // index of its first sample in that side's recording
  std::size_t length = 0;
};

inline std::int64_t samples_to_us(std::int64_t samples) { return samples * 1'000'000 / kSamplesPerSecond; }

// When the side had recorded `samples` samples (the moment its sample of that
// index began), in microseconds.
inline double recorded_at_us(const ArrivalPattern& p, int side, double samples) {
  return static_cast<double>(p.start_us[side]) +
         samples * 1e6 / (static_cast<double>(kSamplesPerSecond) * (1.0 + p.ppm[side] * 1e-6));
}
inline std::int64_t recorded_us_of(const ArrivalPattern& p, int side, std::int64_t samples) {
  if (p.ppm[side] == 0.0) return p.start_us[side] + samples_to_us(samples);
  return static_cast<std::int64_t>(recorded_at_us(p, side, static_cast<double>(samples)));
}

// Every block of both sides, in the order of arrival.
inline std::vector<StreamArrival> stream_arrivals(const ArrivalPattern& p) {
  std::mt19937 rng(p.seed);
  std::uniform_int_distribution<std::int64_t> jitter(0, p.jitter_us);
  const auto blocks = static_cast<std::size_t>(p.seconds * kSamplesPerSecond) / p.block;
  struct Keyed {
    StreamArrival arrival;
    std::uint32_t tie;  // runs that arrive together reach the mixer in either order
  };
  std::vector<Keyed> keyed;
  for (int side = 0; side < 2; ++side) {
    std::int64_t last_us = 0;
    std::uint32_t tie = 0;
    for (std::size_t k = 0; k < blocks; k += static_cast<std::size_t>(p.run)) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p.run), blocks - k);
      // A run is handed over once its last block has been recorded.
      std::int64_t at = recorded_us_of(p, side, static_cast<std::int64_t>((k + n) * p.block)) + jitter(rng);
      bool lost = false;
      for (const StreamStall& s : p.stalls) {
        if (s.side != side || at < s.from_us || at >= s.to_us) continue;
        at = s.to_us;
        lost = !s.backlog;
      }
      if (lost) continue;
      // A stream delivers in order: a run held up arrives with the one before.
      const std::uint32_t fresh_tie = static_cast<std::uint32_t>(rng());
      if (at > last_us) tie = fresh_tie;
      at = std::max(at, last_us);
      last_us = at;
      for (std::size_t i = 0; i < n; ++i) keyed.push_back({{side, at, (k + i) * p.block, p.block}, tie});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.arrival.at_us != b.arrival.at_us) return a.arrival.at_us < b.arrival.at_us;
    return a.tie < b.tie;
  });
  std::vector<StreamArrival> all;
  for (const Keyed& k : keyed) all.push_back(k.arrival);
  return all;
}

// The arrivals of a pattern one at a time, in the order of arrival, for
// runs of hours that would not fit in memory. The same kind of pattern as
// stream_arrivals, but each side draws from a generator of its own, so the
// two differ in their random details.
class ArrivalStream {
 public:
  explicit ArrivalStream(const ArrivalPattern& p) : p_(p) {
    blocks_ = static_cast<std::size_t>(p.seconds * kSamplesPerSecond) / p.block;
    for (int side = 0; side < 2; ++side) {
      sides_[side].rng.seed(p.seed * 2 + static_cast<std::uint32_t>(side));
      next_run(side);
    }
  }

  // The next arrival; false once both sides have delivered everything.
  bool next(StreamArrival& out) {
    int side = -1;
    for (int s = 0; s < 2; ++s) {
      const Side& x = sides_[s];
      if (x.left == 0) continue;
      if (side < 0 || x.at < sides_[side].at || (x.at == sides_[side].at && x.tie < sides_[side].tie)) side = s;
    }
    if (side < 0) return false;
    Side& x = sides_[side];
    out = {side, x.at, x.first, p_.block};
    x.first += p_.block;
    if (--x.left == 0) next_run(side);
    return true;
  }

 private:
  struct Side {
    std::mt19937 rng;
    std::size_t k = 0;       // first block of the next run
    std::int64_t last_us = 0;
    std::uint32_t tie = 0;
    std::int64_t at = 0;     // arrival of the current run
    std::size_t first = 0;   // first sample of its next block
    std::size_t left = 0;    // its blocks not yet handed out
  };

  void next_run(int side) {
    Side& x = sides_[side];
    std::uniform_int_distribution<std::int64_t> jitter(0, p_.jitter_us);
    while (x.k < blocks_) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p_.run), blocks_ - x.k);
      const std::size_t k = x.k;
      x.k += n;
      std::int64_t at = recorded_us_of(p_, side, static_cast<std::int64_t>((k + n) * p_.block)) + jitter(x.rng);
      bool lost = false;
      for (const StreamStall& s : p_.stalls) {
        if (s.side != side || at < s.from_us || at >= s.to_us) continue;
        at = s.to_us;
        lost = !s.backlog;
      }
      if (lost) continue;
      const std::uint32_t fresh_tie = static_cast<std::uint32_t>(x.rng());
      if (at > x.last_us) x.tie = fresh_tie;
      x.at = x.last_us = std::max(at, x.last_us);
      x.first = k * p_.block;
      x.left = n;
      return;
    }
    x.left = 0;
  }

  ArrivalPattern p_;
  std::size_t blocks_ = 0;
  Side sides_[2];
};

}  // namespace velmira::testing
