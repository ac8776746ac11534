#pragma once
// Synthetic Whisper models of the build tree and test audio for them. The
// energy-gated models recognise their text on loud noise and nothing on
// quiet noise or silence.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmira::testing {

inline std::filesystem::path whisper_fixture(const std::string& name) {
  return std::filesystem::path(VELMIRA_BINARY_DIR) / "fixtures" / "whisper" / ("whisper-" + name + ".bin");
}

// Uniform noise in [-amplitude, amplitude] from a fixed generator.
inline std::vector<float> noise(std::size_t count, float amplitude, std::uint32_t seed = 1) {
  std::vector<float> out(count);
  std::uint32_t state = seed;
  for (auto& s : out) {
    state = state * 1664525u + 1013904223u;
    s = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}
inline std::vector<float> loud(std::size_t count) { return noise(count, 0.3f); }
// Speech to the segmenter (block RMS about 0.0058), quiet to the model.
inline std::vector<float> quiet(std::size_t count) { return noise(count, 0.01f); }
inline std::vector<float> silence(std::size_t count) { return std::vector<float>(count, 0.0f); }

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One utterance the recogniser's segmenter finishes: pre-roll, 1 s of the
// given sound, and more closing silence than ends an utterance.
inline std::vector<float> utterance(const std::vector<float>& sound) {
  return concat({silence(4000), sound, silence(8000)});
}
inline std::vector<float> loud_utterance() { return utterance(loud(16000)); }

}  // namespace velmira::testing
