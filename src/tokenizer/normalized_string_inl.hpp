/*
 * filter drops the characters a predicate rejects and hands the survivors, with their
 * per-character length changes, to transform. find_char_matches splits a string into unmatched
 * gaps and single-character matched spans, for splitting and replacing.
 */
#pragma once
// Template members of NormalizedString (included by its header).
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

template <typename Keep>
void NormalizedString::filter(Keep keep) {
  // Removed characters are charged to the kept character before them.
  std::vector<char32_t> chars;
  std::vector<int> changes;
  int removed = 0;
  size_t removed_start = 0;
  bool have_last = false;
  char32_t last = 0;
  for (size_t i = 0, n = 0; i < text_.size(); i += n) {
    const char32_t c = decode_utf8(text_, i, n);
    if (keep(c)) {
      if (have_last) {
        chars.push_back(last);
        // For "a", mark, "b" with the mark rejected, "a" is pushed with change -1 when "b"
        // arrives, and "b" is pushed after the loop with 0.
        changes.push_back(-removed);
      } else {
        removed_start = static_cast<size_t>(removed);
      }
      last = c;
      have_last = true;
      removed = 0;
    } else {
      ++removed;
    }
  }
  if (have_last) {
    chars.push_back(last);
    changes.push_back(-removed);
  }
  // When nothing is kept, every removed character counts as removed before the start.
  if (!have_last) removed_start = static_cast<size_t>(removed);
  transform(chars, changes, removed_start);
}

template <typename Pred>
Matches find_char_matches(std::string_view s, Pred pred) {
  Matches out;
  // Empty input still yields one empty unmatched span, so callers always get at least one piece.
  if (s.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  size_t last = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    const char32_t c = decode_utf8(s, i, n);
    if (pred(c)) {
      if (last < i) out.push_back({{last, i}, false});
      out.push_back({{i, i + n}, true});
      last = i + n;
    }
  }
  if (last < s.size()) out.push_back({{last, s.size()}, false});
  return out;
}

}  // namespace velmira::tok
