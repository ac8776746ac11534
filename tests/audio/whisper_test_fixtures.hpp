#pragma once
// Synthetic Whisper models of the build tree and test audio for them. The
// energy-gated models recognise their text on loud noise and nothing on
// quiet noise or silence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// `text` spoken by espeak-ng and converted by sox to 16 kHz mono, scaled by
// `volume`; empty when either tool fails. `folder` holds the sound files.
inline std::vector<float> spoken(const std::string& text, const std::filesystem::path& folder, double volume = 1.0) {
  const auto voice = folder / "voice.wav";
  const auto mono = folder / "voice16k.wav";
  const std::string speak = "espeak-ng -w '" + voice.string() + "' '" + text + "'";
  const std::string convert = "sox '" + voice.string() + "' -r 16000 -c 1 -b 16 '" + mono.string() + "' vol " +
                              std::to_string(volume);
  if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
  std::ifstream in(mono, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Walk the RIFF chunks to "data": 16-bit little-endian samples.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> out;
      for (std::size_t i = at + 8; i + 1 < bytes.size() && i + 1 < at + 8 + size; i += 2) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace velmira::testing
