#pragma once
// Values that cross from one subsystem to another.
#include <cstdint>
#include <string>
#include <vector>

namespace velmira {

// 32-bit float mono samples at 16000 Hz, from capture to the recogniser.
using AudioChunk = std::vector<float>;

// From the recogniser to the translation dispatcher; never serialised.
struct TranslationRequest {
  std::string text;
  std::string src_lang;
  std::string tgt_lang;
  std::uint64_t id = 0;  // utterance id, counted from 1
};

}  // namespace velmira
