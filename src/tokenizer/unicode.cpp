/*
 * Provides the UTF-8 and Unicode routines the tokenizer stages share: code point encoding and
 * decoding, validation and lossy repair, character classes, lowercasing, normalization with
 * per-character change counts, and grapheme boundaries. Character classes, lowercasing,
 * normalization and grapheme breaks use ICU, but the reference_* tables can override or extend
 * ICU's answer. The class tests and lowercasing answer ASCII without calling ICU. Normalizer
 * instances are cached once per process; the break iterator is cached once per thread.
 */
#include "tokenizer/unicode.hpp"

#include "tokenizer/unicode_version_tables.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>

namespace velmira::tok {

// The length comes from the lead byte alone and continuation bytes are only masked, so s must hold
// valid UTF-8 from i on. Example: C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xE9 with len
// 2.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0xE0) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if (b0 < 0xF0) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  len = 4;
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Example: U+20AC takes the three-byte branch and is written as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::vector<char32_t> to_code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  // decode_utf8 sets n before the increment runs, so each step covers one whole character;
  // reserving s.size() is enough because no character is shorter than a byte.
  for (size_t i = 0, n = 0; i < s.size(); i += n) out.push_back(decode_utf8(s, i, n));
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of its maximal invalid prefix (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  // lo and hi bound only the first continuation byte. E0 needs A0..BF, which rules out overlong
  // forms. ED needs 80..9F, which rules out surrogates. F0 needs 90..BF, and F4 needs 80..8F,
  // which keeps results within U+10FFFF.
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lead bytes 80..C1 and F5..FF never start a sequence; bad stays 1.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end of s is invalid, with bad covering the bytes accepted so
    // far.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    // bad grows with each accepted byte, so on failure it spans the maximal invalid prefix.
    // Example: E2 82 41 fails at 41 with bad 2.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0, bad = 0; i < s.size();) {
    const size_t n = valid_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0, bad = 0; i < bytes.size();) {
    const size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      // Example: bytes 61 FF 62 become "a", U+FFFD, "b", since FF is skipped with bad 1.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_whitespace(char32_t c) {
  // ASCII whitespace is space plus tab through carriage return (09..0D).
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  // Decimal digits, letter numbers and other numbers all count, plus any characters the reference
  // table adds.
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0 || reference_extra_numeric(c);
}

bool is_mark(char32_t c) {
  if (c < 0x80) return false;
  // The table answers yes or no for the characters it lists; only the rest fall back to ICU's mark
  // categories.
  if (auto r = reference_mark(c)) return *r;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_word_char(char32_t c) {
  // c | 0x20 folds ASCII upper case onto lower case, so one range test covers both.
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto u = static_cast<UChar32>(c);
  const auto mask = U_GET_GC_MASK(u);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL) || reference_extra_word(c);
}

bool is_punctuation(char32_t c) {
  // The four ranges are every printable ASCII character that is not a letter, digit or space.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  if (auto r = reference_punctuation(c)) return *r;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (auto lower = reference_extra_lowercase(c)) {
    append_utf8(out, *lower);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  // The code point becomes one or two UTF-16 units because u_strToLower works on UTF-16.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // Lowercasing in the root locale can yield several code points; an error or a result over 8
  // units leaves c unchanged.
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

namespace {

struct Decomposers {
  const icu::Normalizer2* canonical;
  const icu::Normalizer2* compat;
  const icu::Normalizer2* compose;
  Decomposers() {
    UErrorCode status = U_ZERO_ERROR;
    canonical = icu::Normalizer2::getNFDInstance(status);
    compat = icu::Normalizer2::getNFKDInstance(status);
    compose = icu::Normalizer2::getNFCInstance(status);
  }
};

// Built on first use; a function-local static is initialized once even when several threads call
// this.
const Decomposers& decomposers() {
  static const Decomposers d;
  return d;
}

// Code points below U+0300 are taken as class 0 without asking ICU.
uint8_t combining_class(char32_t c) { return c < 0x300 ? 0 : u_getCombiningClass(static_cast<UChar32>(c)); }

}  // namespace

NormalizedChars normalize_chars(std::string_view s, NormalForm form) {
  // Decompose character by character (the first character of a decomposition
  // takes the place of the original, the rest are inserted), reorder marks by
  // combining class, then recompose: a composed pair takes the place of its
  // starter and also stands for the character it absorbed.
  const Decomposers& d = decomposers();
  const bool compat = form == NormalForm::NFKC || form == NormalForm::NFKD;
  const bool compose = form == NormalForm::NFC || form == NormalForm::NFKC;
  const icu::Normalizer2* decomposer = compat ? d.compat : d.canonical;
  NormalizedChars out;
  out.chars.reserve(s.size());
  out.changes.reserve(s.size());
  icu::UnicodeString mapping;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    const char32_t c = decode_utf8(s, i, n);
    // Characters below U+00A0, those the reference table keeps whole, and those with no
    // decomposition are copied with change 0.
    if (c < 0xA0 || reference_keeps_undecomposed(c, compat) || !decomposer->getDecomposition(static_cast<UChar32>(c), mapping)) {
      out.chars.push_back(c);
      out.changes.push_back(0);
      continue;
    }
    // The first code point of a decomposition gets change 0 and each following one gets 1.
    // Example: U+00E9 becomes e (0) then U+0301 (1).
    int change = 0;
    for (int32_t k = 0; k < mapping.length();) {
      const UChar32 cp = mapping.char32At(k);
      out.chars.push_back(static_cast<char32_t>(cp));
      out.changes.push_back(change);
      change = 1;
      k += U16_LENGTH(cp);
    }
  }
  // Canonical ordering: stable sort of each run of non-starters.
  for (size_t i = 0; i < out.chars.size();) {
    if (combining_class(out.chars[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < out.chars.size() && combining_class(out.chars[j]) != 0) ++j;
    if (j - i > 1) {
      std::vector<std::pair<char32_t, int>> run;
      for (size_t k = i; k < j; ++k) run.emplace_back(out.chars[k], out.changes[k]);
      // A stable sort keeps marks of equal class in their order and moves each mark's change count
      // along with it.
      std::stable_sort(run.begin(), run.end(),
                       [](const auto& a, const auto& b) { return combining_class(a.first) < combining_class(b.first); });
      for (size_t k = i; k < j; ++k) std::tie(out.chars[k], out.changes[k]) = run[k - i];
    }
    i = j;
  }
  if (!compose) return out;
  NormalizedChars composed;
  composed.chars.reserve(out.chars.size());
  composed.changes.reserve(out.chars.size());
  std::optional<size_t> starter;
  uint8_t last_class = 0;
  for (size_t i = 0; i < out.chars.size(); ++i) {
    const char32_t c = out.chars[i];
    const uint8_t cc = combining_class(c);
    // Only code points from U+0300 up can join the last starter. They join when they directly
    // follow it, or when the previous kept mark has a non-zero class lower than theirs.
    if (starter && c >= 0x300) {
      const bool adjacent = *starter + 1 == composed.chars.size();
      if (adjacent || (last_class != 0 && last_class < cc)) {
        const UChar32 pair = d.compose->composePair(static_cast<UChar32>(composed.chars[*starter]), static_cast<UChar32>(c));
        if (pair >= 0 && !reference_keeps_undecomposed(static_cast<char32_t>(pair), false)) {
          composed.chars[*starter] = static_cast<char32_t>(pair);
          // The absorbed character's change, less one for the character that disappears, is added
          // to the starter. Example: e (0) with U+0301 (1) gives U+00E9 with 0 + 1 - 1 = 0.
          composed.changes[*starter] += out.changes[i] - 1;
          continue;
        }
      }
    }
    // A character of class 0 that did not compose becomes the target for following marks and
    // resets the blocking class.
    if (cc == 0) {
      starter = composed.chars.size();
      last_class = 0;
    } else {
      last_class = cc;
    }
    composed.chars.push_back(c);
    composed.changes.push_back(out.changes[i]);
  }
  return composed;
}

namespace {

// Whether the character ending before byte `at` always ends its grapheme:
// nothing extends a control character, CR or LF.
bool breaks_after(std::string_view s, size_t at) {
  // Steps back over continuation bytes to the previous character's lead byte; at must be above 0.
  size_t i = at - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  size_t n = 0;
  const auto kind = u_getIntPropertyValue(static_cast<UChar32>(decode_utf8(s, i, n)), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return kind == U_GCB_CONTROL || kind == U_GCB_CR || kind == U_GCB_LF;
}

}  // namespace

std::vector<size_t> grapheme_boundaries(std::string_view s) {
  std::vector<size_t> out;
  out.push_back(0);
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // Example: "a\r\nb" gives boundaries 0, 1, 3, 4.
  if (ascii) {
    // ASCII graphemes are single characters, except CR LF.
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out.push_back(i + 1);
    }
    return out;
  }
  // Each thread keeps its own iterator, because the iterator holds the text it is scanning.
  thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  // If ICU supplies no iterator or cannot open the text, each code point becomes its own grapheme.
  if (!iter || U_FAILURE(status)) {
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
      decode_utf8(s, i, n);
      out.push_back(i + n);
    }
    if (text) utext_close(text);
    return out;
  }
  iter->setText(text, status);
  iter->first();
  // next() returns each boundary after 0, ending with s.size().
  for (int32_t b = iter->next(); b != icu::BreakIterator::DONE; b = iter->next()) {
    const auto at = static_cast<size_t>(b);
    size_t n = 0;
    // A boundary before a character the reference table treats as extending is dropped unless the
    // previous character is a control, CR or LF. The at < s.size() test keeps the final boundary.
    if (at < s.size() && reference_extra_grapheme_extend(decode_utf8(s, at, n)) && !breaks_after(s, at)) continue;
    out.push_back(at);
  }
  utext_close(text);
  // Leave no dangling pointer to the text in the cached iterator.
  iter->setText(icu::UnicodeString());
  return out;
}

}  // namespace velmira::tok
