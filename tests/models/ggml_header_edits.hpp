#pragma once
// Edits of a ggml Whisper file's bytes, for tests that damage the generated
// fixture one header value at a time.
#include <cstdint>
#include <cstring>
#include <string>

namespace velmira::testing {

// Header fields of a ggml Whisper file, after the 4-byte magic.
enum GgmlField { Vocab, AudioCtx, AudioState, AudioHead, AudioLayer, TextCtx, TextState, TextHead, TextLayer, Mels, Ftype };

inline std::string with_field(std::string bytes, GgmlField f, std::int32_t value) {
  std::memcpy(bytes.data() + 4 + 4 * static_cast<int>(f), &value, 4);
  return bytes;
}

// Offset of the vocabulary count: after the header and the mel filters.
inline std::size_t vocab_offset(const std::string& bytes) {
  std::int32_t mels = 0, bins = 0;
  std::memcpy(&mels, bytes.data() + 48, 4);
  std::memcpy(&bins, bytes.data() + 52, 4);
  return 56 + static_cast<std::size_t>(mels) * static_cast<std::size_t>(bins) * 4;
}

}  // namespace velmira::testing
