/*
 * Keeps the normalised text together with the original byte range each of its bytes came from, and
 * rewrites both on every edit. The constructor gives every byte of a character the range of the
 * whole character. transform, replace and prepend rebuild text and alignment together. slice and
 * split cut pieces whose ranges are rebased to the piece's start, with original_shift_ recording
 * where that piece began in the input.
 */
#include "tokenizer/normalized_string.hpp"

#include <algorithm>

namespace velmira::tok {

NormalizedString::NormalizedString(std::string_view original) : text_(original) {
  align_.reserve(original.size());
  for (size_t i = 0, n = 0; i < original.size(); i += n) {
    decode_utf8(original, i, n);
    // A two-byte character at 0 gives both bytes the range (0, 2), so any byte index maps to a
    // whole original character.
    for (size_t k = 0; k < n; ++k) align_.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + n));
  }
}

void NormalizedString::transform(const std::vector<char32_t>& chars, const std::vector<int>& changes,
                                 size_t initial_offset) {
  // Walk the old text alongside the new characters: a replacing character
  // takes the alignment of the character it replaces, an inserted one that
  // of the byte before it.
  size_t offset = 0;
  // Skips the first initial_offset old characters, which have no counterpart in chars.
  for (size_t k = 0; k < initial_offset && offset < text_.size(); ++k) {
    size_t n = 0;
    decode_utf8(text_, offset, n);
    offset += n;
  }
  std::string text;
  text.reserve(text_.size());
  std::vector<std::pair<uint32_t, uint32_t>> align;
  align.reserve(align_.size());
  const std::pair<uint32_t, uint32_t> none{0, 0};
  for (size_t k = 0; k < chars.size(); ++k) {
    const int change = changes[k];
    std::pair<uint32_t, uint32_t> a;
    if (change > 0) {
      // At offset 0 there is no byte before, so the alignment is (0, 0). min keeps the index in
      // range once offset has reached the end.
      a = offset == 0 ? none : align_[std::min(offset, align_.size()) - 1];
    } else {
      // Past the end of the old text, a replacing character reuses the last alignment, or (0, 0)
      // when the old text was empty.
      a = offset < align_.size() ? align_[offset] : (align_.empty() ? none : align_.back());
      if (offset < text_.size()) {
        size_t n = 0;
        decode_utf8(text_, offset, n);
        offset += n;
      }
      // A change of -n consumes n more old characters after the replaced one. For example, chars
      // {'x'} with changes {-2} over "abc" gives "x" aligned to the range of a, (0, 1).
      for (int r = 0; r < -change && offset < text_.size(); ++r) {
        size_t n = 0;
        decode_utf8(text_, offset, n);
        offset += n;
      }
    }
    const size_t before = text.size();
    append_utf8(text, chars[k]);
    // One entry per byte written keeps align_ the same length as text_.
    align.insert(align.end(), text.size() - before, a);
  }
  text_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::replace(const Matches& matches, std::string_view content) {
  bool any = false;
  for (const auto& m : matches) any = any || m.second;
  // When nothing matched, the text is left untouched and the rebuild is skipped.
  if (!any) return;
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> align;
  text.reserve(text_.size());
  align.reserve(align_.size());
  size_t last = 0;
  for (const auto& [range, is_match] : matches) {
    if (!is_match) continue;
    const auto [start, end] = range;
    text.append(text_, last, start - last);
    align.insert(align.end(), align_.begin() + static_cast<ptrdiff_t>(last), align_.begin() + static_cast<ptrdiff_t>(start));
    // Content bytes take the alignment of the match's last byte. An empty match at position 0 has
    // no last byte, so it gets (0, 0).
    const std::pair<uint32_t, uint32_t> a = end == 0 ? std::pair<uint32_t, uint32_t>{0, 0} : align_[end - 1];
    text.append(content);
    align.insert(align.end(), content.size(), a);
    last = end;
  }
  text.append(text_, last, std::string::npos);
  align.insert(align.end(), align_.begin() + static_cast<ptrdiff_t>(last), align_.end());
  text_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::prepend(std::string_view s) {
  if (text_.empty() || s.empty()) return;
  // Every prepended byte shares the alignment of the first character.
  const auto a = align_.front();
  text_.insert(0, s);
  align_.insert(align_.begin(), s.size(), a);
}

NormalizedString NormalizedString::slice(size_t start, size_t end) const {
  NormalizedString out;
  end = std::min(end, text_.size());
  start = std::min(start, end);
  out.text_ = text_.substr(start, end - start);
  size_t original_start = 0;
  // Alignments are rebased to the original position of the first byte, and original_shift_
  // accumulates that base, so original_start() stays absolute across nested slices. An empty slice
  // keeps its parent's shift.
  if (start < end) original_start = align_[start].first;
  out.align_.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    const auto [a, b] = align_[i];
    // Entries below the base clamp to 0 instead of wrapping as unsigned values.
    out.align_.emplace_back(a >= original_start ? a - original_start : 0, b >= original_start ? b - original_start : 0);
  }
  out.original_shift_ = original_shift_ + original_start;
  return out;
}

std::vector<NormalizedString> NormalizedString::split(const Matches& matches, SplitBehavior behavior) const {
  std::vector<std::pair<Offsets, bool>> pieces;  // range, remove
  pieces.reserve(matches.size());
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& m : matches) pieces.push_back({m.first, false});
      break;
    case SplitBehavior::Removed:
      // Removed keeps the match flags, so matched ranges are dropped when the pieces are cut
      // below.
      pieces = matches;
      break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& [range, is_match] : matches) {
        // Contiguous merges a range into the previous piece when both have the same flag; for
        // example, match, match, gap gives two pieces.
        if (is_match == previous && !pieces.empty()) {
          pieces.back().first.second = range.second;
        } else {
          pieces.push_back({range, false});
        }
        previous = is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& [range, is_match] : matches) {
        // A match joins the piece before it unless the range before was also a match. For example,
        // "a-b" split on "-" gives "a-" and "b".
        if (is_match && !previous && !pieces.empty()) {
          pieces.back().first.second = range.second;
        } else {
          pieces.push_back({range, false});
        }
        previous = is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      // Walks backwards so a match can join the piece after it, then reverses to restore order;
      // "a-b" gives "a" and "-b".
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const auto& [range, is_match] = *it;
        if (is_match && !previous && !pieces.empty()) {
          pieces.back().first.first = range.first;
        } else {
          pieces.push_back({range, false});
        }
        previous = is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
  }
  std::vector<NormalizedString> out;
  out.reserve(pieces.size());
  for (const auto& [range, remove] : pieces) {
    // Only Removed ever sets the flag, so every other behaviour keeps all its pieces.
    if (!remove) out.push_back(slice(range.first, range.second));
  }
  return out;
}

}  // namespace velmira::tok
