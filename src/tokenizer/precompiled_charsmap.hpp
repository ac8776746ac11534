#pragma once
// The "Precompiled" normalizer: a SentencePiece charsmap (a double-array trie
// of byte sequences plus a blob of replacement texts), applied per extended
// grapheme cluster as SentencePiece and the reference library do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "tokenizer/components.hpp"

namespace velmira::tok {

class PrecompiledCharsmap final : public Normalizer {
 public:
  // `charsmap` is the decoded binary form (trie size, trie, replacement texts).
  static Result<PrecompiledCharsmap> parse(std::string_view charsmap);
  void normalize(NormalizedString& s) const override;
  // The replacement of the shortest prefix of `chunk` the map knows, if any.
  // Throws StageError when the map's entry for it is corrupt.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<uint32_t> trie_;
  std::string normalized_;
};

// Standard base64 with padding; fails on anything else.
Result<std::string> decode_base64(std::string_view text);

}  // namespace velmira::tok
