#pragma once
// When the blocks of two capture streams (microphone and loopback, 16 kHz
// mono) reach the mixer, as a real sound server delivers them: each side
// records in real time, in blocks of a fixed length, but hands them over in
// runs of several blocks at once and late by a random jitter, in order per
// side; a side can stall for a while and then deliver what it recorded
// meanwhile at once. Used by the mixer's tests and its benchmark.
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
      std::int64_t at = p.start_us[side] + samples_to_us(static_cast<std::int64_t>((k + n) * p.block)) + jitter(rng);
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

}  // namespace velmira::testing
