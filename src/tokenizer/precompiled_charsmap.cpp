/*
 * Decodes a base64 charsmap, splits it into little-endian trie words and a blob of NUL-terminated
 * replacement texts, and walks the trie to find replacements. normalize applies the map per
 * grapheme cluster: it tries a short cluster whole and otherwise each of its characters alone. It
 * builds the character and change lists that NormalizedString::transform consumes, and calls
 * transform only when something was replaced.
 */
#include "tokenizer/precompiled_charsmap.hpp"

#include <fmt/format.h>

#include "tokenizer/unicode.hpp"

namespace velmira::tok {

Result<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded base64 is accepted, so the length must be a multiple of 4.
  if (text.size() % 4 != 0) return Result<std::string>::failure("Precompiled: invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // '=' is allowed only in the last quartet at positions 2 and 3, and nothing but '=' may
      // follow it. So "A=B=" fails, while "TWE=" decodes to the two bytes "Ma".
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0) return Result<std::string>::failure("Precompiled: invalid base64 text");
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    // Each '=' drops one trailing byte of the three the quartet would give.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::parse(std::string_view charsmap) {
  if (charsmap.size() < 4) return Result<PrecompiledCharsmap>::failure("Precompiled: charsmap too short");
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(charsmap[i])); };
  // The first four bytes are the trie's byte size, little-endian. With 08 00 00 00 the trie is two
  // words, and the texts start at byte 12.
  const uint32_t trie_size = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  if (trie_size % 4 != 0 || trie_size > charsmap.size() - 4)
    return Result<PrecompiledCharsmap>::failure("Precompiled: bad trie size in charsmap");
  PrecompiledCharsmap out;
  out.trie_.resize(trie_size / 4);
  for (size_t k = 0; k < out.trie_.size(); ++k) {
    const size_t i = 4 + 4 * k;
    out.trie_[k] = byte(i) | (byte(i + 1) << 8) | (byte(i + 2) << 16) | (byte(i + 3) << 24);
  }
  out.normalized_ = std::string(charsmap.substr(4 + trie_size));
  if (!is_valid_utf8(out.normalized_)) return Result<PrecompiledCharsmap>::failure("Precompiled: charsmap texts are not UTF-8");
  if (out.trie_.empty()) return Result<PrecompiledCharsmap>::failure("Precompiled: empty trie in charsmap");
  return out;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  // Double-array trie walk (Darts); the first value found is the shortest prefix.
  auto has_leaf = [](uint32_t u) { return ((u >> 8) & 1) == 1; };
  auto value = [](uint32_t u) { return u & ((1u << 31) - 1); };
  // label keeps bit 31 and the low byte, so a unit with bit 31 set never equals a byte label.
  auto label = [](uint32_t u) { return u & ((1u << 31) | 0xFF); };
  // offset takes bits 10 and up, shifted left by 8 more when bit 9 is set.
  auto offset = [](uint32_t u) { return static_cast<size_t>((u >> 10) << ((u & (1u << 9)) >> 6)); };
  size_t pos = 0;
  uint32_t unit = trie_[pos];
  pos ^= offset(unit);
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    pos ^= c;
    if (pos >= trie_.size()) return std::nullopt;
    unit = trie_[pos];
    if (label(unit) != c) return std::nullopt;
    pos ^= offset(unit);
    // Returning at the first leaf reached gives the shortest matching prefix. The leaf's value is
    // a byte index into normalized_, and the text runs from there to the next NUL or the end.
    if (has_leaf(unit) && pos < trie_.size()) {
      // A corrupt map can point past its texts or into the middle of a
      // character; the reference gives up there, and so do we.
      const size_t index = value(trie_[pos]);
      if (index > normalized_.size())
        throw StageError(fmt::format("Precompiled: charsmap entry at {} is past the end of its texts", index));
      const size_t end = normalized_.find('\0', index);
      std::string_view text(normalized_.data() + index, (end == std::string::npos ? normalized_.size() : end) - index);
      if (!is_valid_utf8(text))
        throw StageError(fmt::format("Precompiled: charsmap entry at {} is inside a character", index));
      return text;
    }
  }
  return std::nullopt;
}

namespace {

// Appends a replacement and keeps the changes summing to the new count minus the old count. Extra
// characters get +1 each, and a shortfall is charged to the last character in the list. Replacing
// one character with three gives changes 0, 1, 1; replacing two with one gives -1. If the list is
// still empty, a shortfall is dropped.
void push_replacement(std::vector<char32_t>& chars, std::vector<int>& changes, std::string_view old_part,
                      std::string_view new_part) {
  const auto old_count = static_cast<int>(to_code_points(old_part).size());
  const size_t first = chars.size();
  for (char32_t c : to_code_points(new_part)) {
    chars.push_back(c);
    changes.push_back(0);
  }
  const int diff = static_cast<int>(chars.size() - first) - old_count;
  if (diff > 0) {
    for (size_t k = chars.size() - static_cast<size_t>(diff); k < chars.size(); ++k) changes[k] = 1;
  } else if (diff < 0 && !changes.empty()) {
    changes.back() += diff;
  }
}

}  // namespace

void PrecompiledCharsmap::normalize(NormalizedString& s) const {
  const std::string& text = s.get();
  std::vector<char32_t> chars;
  std::vector<int> changes;
  chars.reserve(text.size());
  changes.reserve(text.size());
  bool modified = false;
  // Consecutive entries of bounds delimit each cluster as byte offsets into text.
  const std::vector<size_t> bounds = grapheme_boundaries(text);
  for (size_t g = 0; g + 1 < bounds.size(); ++g) {
    const std::string_view grapheme(text.data() + bounds[g], bounds[g + 1] - bounds[g]);
    // Clusters of 6 bytes or more skip the whole-cluster lookup and go straight to per-character
    // lookups.
    if (grapheme.size() < 6) {
      if (auto norm = transform(grapheme)) {
        modified = true;
        push_replacement(chars, changes, grapheme, *norm);
        continue;
      }
    }
    for (size_t i = 0, n = 0; i < grapheme.size(); i += n) {
      const char32_t c = decode_utf8(grapheme, i, n);
      const std::string_view part = grapheme.substr(i, n);
      if (auto norm = transform(part)) {
        modified = true;
        push_replacement(chars, changes, part, *norm);
      } else {
        chars.push_back(c);
        changes.push_back(0);
      }
    }
  }
  // Without any replacement the string is left untouched, keeping its alignments as they are.
  if (modified) s.transform(chars, changes, 0);
}

}  // namespace velmira::tok
