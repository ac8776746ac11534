#pragma once
// A piece of text being normalised, with, for each byte, the range of the
// original text it came from. Splits keep their original position, which
// some pre-tokenizers look at ("is this the start of the input?").
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmira::tok {

// Thrown by a stage that cannot go on with a text (a regular expression
// engine failure, a corrupt charsmap); encoding or decoding then fails
// with its text.
struct StageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Offsets = std::pair<size_t, size_t>;
// A list of byte ranges covering a text, each flagged as a match or not.
using Matches = std::vector<std::pair<Offsets, bool>>;

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

class NormalizedString {
 public:
  NormalizedString() = default;
  explicit NormalizedString(std::string_view original);

  const std::string& get() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Start of this piece in the original input.
  size_t original_start() const { return original_shift_; }

  // Replaces the whole text by `chars`; each change is 0 (replaces the next
  // character), 1 (inserted) or -n (replaces one and removes n more).
  // `initial_offset` characters at the start are removed first.
  void transform(const std::vector<char32_t>& chars, const std::vector<int>& changes, size_t initial_offset);
  // Replaces each matched range by `content`.
  void replace(const Matches& matches, std::string_view content);
  // Inserts text before the first character; nothing happens on empty text.
  void prepend(std::string_view s);
  // Keeps only characters for which keep(c) holds.
  template <typename Keep>
  void filter(Keep keep);
  // The piece for a byte range of the normalised text.
  NormalizedString slice(size_t start, size_t end) const;
  // Splits according to matches and behaviour; empty pieces are kept (the
  // caller drops them).
  std::vector<NormalizedString> split(const Matches& matches, SplitBehavior behavior) const;

 private:
  std::string text_;
  std::vector<std::pair<uint32_t, uint32_t>> align_;
  size_t original_shift_ = 0;
};

// Matches of a character predicate: each matching character is one match.
template <typename Pred>
Matches find_char_matches(std::string_view s, Pred pred);

}  // namespace velmira::tok

#include "tokenizer/normalized_string_inl.hpp"
