#pragma once
// Cuts the 16 kHz mono block stream into utterances by block energy: a short
// pre-roll before speech, the speech, and a closing silence; utterances that
// grow too long are cut by force. A plain value owned by one thread.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmira {

// Durations in samples at 16000 Hz.
struct SegmenterConfig {
  std::uint64_t min_speech_samples = 3200;      // least speech an utterance needs
  std::uint64_t end_silence_samples = 6400;     // silence after speech that ends it
  std::uint64_t max_utterance_samples = 35200;  // buffer length that forces a cut
  float speech_rms_threshold = 0.004f;          // block RMS at least this is speech
  float speech_peak_threshold = 0.02f;          // block peak at least this is speech
};

class UtteranceSegmenter {
 public:
  // A finished utterance is accepted when its whole-buffer RMS or peak
  // reaches these.
  static constexpr float kAcceptRms = 0.003f;
  static constexpr float kAcceptPeak = 0.018f;
  // Outside speech a buffer longer than this keeps only its last pre-roll.
  static constexpr std::uint64_t kSilenceTrimLimit = 8000;
  static constexpr std::uint64_t kPreRollKept = 2400;
  static constexpr std::uint64_t kInitialReserve = 48000;

  UtteranceSegmenter() : UtteranceSegmenter(SegmenterConfig{}) {}
  explicit UtteranceSegmenter(const SegmenterConfig& config);

  // Appends one block. Returns the finished utterance (the whole buffer,
  // moved out) when this block ends one and it passes the energy test; a
  // failing utterance is dropped and sets discarded(), and so is speech too
  // short to count once the end silence has followed it (the last pre-roll
  // of that silence stays, as the lead-in of what follows). An empty block
  // changes nothing.
  std::optional<std::vector<float>> segment_block(std::span<const float> block);

  // For previews of the utterance in progress.
  bool in_speech() const { return in_speech_; }
  std::uint64_t speech_samples() const { return speech_samples_; }
  std::uint64_t silence_samples() const { return silence_samples_; }
  std::uint64_t min_speech_samples() const { return min_speech_samples_; }
  std::uint64_t samples_since_preview() const { return samples_since_preview_; }
  void reset_samples_since_preview() { samples_since_preview_ = 0; }
  std::span<const float> buffer() const { return buffer_; }

  // Set when an utterance was thrown away; the reader clears it.
  bool discarded() const { return discarded_; }
  void clear_discarded() { discarded_ = false; }

 private:
  std::vector<float> cut();

  std::vector<float> buffer_;
  std::uint64_t speech_samples_ = 0;
  std::uint64_t silence_samples_ = 0;
  std::uint64_t min_speech_samples_;
  std::uint64_t end_silence_samples_;
  std::uint64_t max_utterance_samples_;
  std::uint64_t samples_since_preview_ = 0;
  float speech_rms_threshold_;
  float speech_peak_threshold_;
  bool in_speech_ = false;
  bool discarded_ = false;
};

}  // namespace velmira
