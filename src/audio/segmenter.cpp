#include "audio/segmenter.hpp"

#include <algorithm>
#include <utility>

#include "audio/level.hpp"

namespace velmira {

namespace {
bool passes_energy_test(std::span<const float> utterance) {
  return rms_level(utterance) >= UtteranceSegmenter::kAcceptRms ||
         peak_magnitude(utterance) >= UtteranceSegmenter::kAcceptPeak;
}
}  // namespace

UtteranceSegmenter::UtteranceSegmenter(const SegmenterConfig& config)
    : min_speech_samples_(config.min_speech_samples),
      end_silence_samples_(config.end_silence_samples),
      max_utterance_samples_(config.max_utterance_samples),
      speech_rms_threshold_(config.speech_rms_threshold),
      speech_peak_threshold_(config.speech_peak_threshold) {
  buffer_.reserve(kInitialReserve);
}

std::optional<std::vector<float>> UtteranceSegmenter::segment_block(std::span<const float> block) {
  if (block.empty()) return std::nullopt;
  const std::uint64_t n = block.size();
  const bool speech =
      rms_level(block) >= speech_rms_threshold_ || peak_magnitude(block) >= speech_peak_threshold_;

  buffer_.insert(buffer_.end(), block.begin(), block.end());
  samples_since_preview_ += n;
  if (speech) {
    in_speech_ = true;
    speech_samples_ += n;
    silence_samples_ = 0;
  } else {
    silence_samples_ += n;
  }

  if (in_speech_ && silence_samples_ >= end_silence_samples_) {
    if (speech_samples_ >= min_speech_samples_) {
      std::vector<float> utterance = cut();
      if (passes_energy_test(utterance)) return utterance;
      discarded_ = true;
      return std::nullopt;
    }
    if (!speech) {
      // Too little speech before the end silence (a knock, or the tail a
      // forced cut left): drop it and wait again, or it would be glued to
      // the next sentence and push that one into a forced cut. The end of
      // that silence stays, as after any silence, so that a sentence right
      // after it keeps its lead-in and a soft start.
      const auto kept = static_cast<std::ptrdiff_t>(std::min(silence_samples_, kPreRollKept));
      std::vector<float> dropped = cut();
      std::copy(dropped.end() - kept, dropped.end(), dropped.begin());
      dropped.resize(static_cast<std::size_t>(kept));
      buffer_ = std::move(dropped);
      silence_samples_ = static_cast<std::uint64_t>(kept);
      discarded_ = true;
      return std::nullopt;
    }
  }

  if (buffer_.size() >= max_utterance_samples_) {
    const std::uint64_t speech_seen = speech_samples_;
    std::vector<float> utterance = cut();
    if (passes_energy_test(utterance) && speech_seen >= min_speech_samples_) return utterance;
    discarded_ = true;
    return std::nullopt;
  }

  if (!in_speech_ && buffer_.size() > kSilenceTrimLimit) {
    // Keep only the most recent silence as the pre-roll of the next speech.
    std::copy(buffer_.end() - static_cast<std::ptrdiff_t>(kPreRollKept), buffer_.end(), buffer_.begin());
    buffer_.resize(kPreRollKept);
    silence_samples_ = kPreRollKept;
  }
  return std::nullopt;
}

std::vector<float> UtteranceSegmenter::cut() {
  std::vector<float> utterance;
  utterance.swap(buffer_);
  in_speech_ = false;
  samples_since_preview_ = 0;
  speech_samples_ = 0;
  silence_samples_ = 0;
  return utterance;
}

}  // namespace velmira
