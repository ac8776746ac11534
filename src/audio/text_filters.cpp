/*
 * Screens recognised text by decoding it to UTF-32, trimming White_Space and running checks on
 * whole characters. is_junk_text looks at the shape of the text (runs, repeated words or units at
 * its start), is_hallucination looks for fixed phrases in the fully lower-cased text, and
 * collapse_repetition shortens one repeated unit. is_dropped_segment applies both checks to each
 * segment, is_rejected_text to the joined text.
 */
#include "audio/text_filters.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "audio/text_filters_unicode.hpp"

namespace velmira {

namespace {

using Chars = std::u32string;
using CharsView = std::u32string_view;

// Pieces of the recogniser's initial prompt that it tends to echo back.
constexpr std::array<std::string_view, 2> kPromptFragments = {
    "以下是普通话与英文混合",
    "请使用简体中文并正确添加",
};

// Credits and channel chatter that appear on silence; matched in lower case.
constexpr std::array<std::string_view, 18> kHallucinatedPhrases = {
    "subtitles by",        "amara.org",       "thank you for watching", "thanks for watching",
    "thank you for listening", "please subscribe", "subscribe to",       "like and subscribe",
    "ご視聴ありがとう",    "チャンネル登録",  "視聴いただき",           "mbc",
    "copyright",           "all rights reserved", "the end",             "translated by",
    "sous-titres",         "sous-titrage",
};

constexpr std::size_t kRunLimit = 4;        // identical characters in a row
constexpr std::size_t kMaxWordGroup = 8;    // words per repeated group
constexpr std::size_t kMinUnitText = 8;     // characters before units are checked
constexpr std::size_t kMaxJunkUnit = 6;     // characters per repeated unit
// The least characters before collapse_repetition looks for units, the longest unit it tries, and
// the longest trailing text it keeps after the collapsed copy.
constexpr std::size_t kMinCollapseText = 6;
constexpr std::size_t kMaxCollapseUnit = 40;
constexpr std::size_t kMaxKeptTail = 6;

// U+FFFD comes from ill-formed bytes in decoding; U+FFFE is a noncharacter.
bool has_unreadable(CharsView chars) {
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c == 0xFFFD || c == 0xFFFE; });
}

bool has_word_char(CharsView chars) { return std::any_of(chars.begin(), chars.end(), is_word_char); }

CharsView trim_chars(CharsView chars) {
  std::size_t b = 0, e = chars.size();
  while (b < e && is_white_space(chars[b])) ++b;
  while (e > b && is_white_space(chars[e - 1])) --e;
  return chars.substr(b, e - b);
}

bool has_long_run(CharsView chars) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    run = (i > 0 && chars[i] == chars[i - 1]) ? run + 1 : 1;
    // Whitespace is counted into runs, but a run ending on whitespace does not reject: "aaaa" is
    // junk, four spaces are not.
    if (run >= kRunLimit && !is_white_space(chars[i])) return true;
  }
  return false;
}

std::vector<std::string> split_words(CharsView chars) {
  std::vector<std::string> words;
  Chars current;
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      if (!current.empty()) words.push_back(encode_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(encode_utf8(current));
  return words;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  // Only ASCII A-Z are folded; bytes of multi-byte characters are compared as they are.
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

// True when the first three groups of `size` items are equal under `eq`.
template <typename Seq, typename Eq>
bool starts_with_three_copies(const Seq& seq, std::size_t size, Eq eq) {
  for (std::size_t k = 0; k < size; ++k) {
    if (!eq(seq[k], seq[size + k]) || !eq(seq[k], seq[2 * size + k])) return false;
  }
  return true;
}

bool starts_with_repeated_words(CharsView chars) {
  const std::vector<std::string> words = split_words(chars);
  const std::size_t w = words.size();
  if (w < 3) return false;
  // "go go go home" has 4 words: with j = 1 the first three are equal, so true. The loop stops
  // once three copies of j words no longer fit.
  for (std::size_t j = 1; j <= std::min(w, kMaxWordGroup) && w >= 3 * j; ++j) {
    if (starts_with_three_copies(words, j, ascii_case_equal)) return true;
  }
  return false;
}

bool starts_with_repeated_unit(CharsView chars) {
  const std::size_t n = chars.size();
  if (n < kMinUnitText) return false;
  // Units start at 2 characters, single repeats being left to has_long_run. For "abcabcabcd", i =
  // 2 compares "ab" with "ca" and fails, and i = 3 finds three copies of "abc".
  for (std::size_t i = 2; i <= kMaxJunkUnit && n >= 3 * i; ++i) {
    if (starts_with_three_copies(chars, i, std::equal_to<char32_t>())) return true;
  }
  return false;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

bool is_junk_text(std::string_view text) {
  const Chars all = decode_utf8_lossy(text);
  const CharsView chars = trim_chars(all);
  // The cheap presence checks go first; an empty or whitespace-only text is junk.
  if (chars.empty() || has_unreadable(chars) || !has_word_char(chars)) return true;
  return has_long_run(chars) || starts_with_repeated_words(chars) || starts_with_repeated_unit(chars);
}

bool is_hallucination(std::string_view text) {
  // Being a substring search on lower-cased text, the phrases match anywhere in the text and in
  // any case of the input.
  const std::string lower = to_lower_full(encode_utf8(trim_chars(decode_utf8_lossy(text))));
  if (lower.empty()) return true;
  const auto in_text = [&](std::string_view s) { return contains(lower, s); };
  return std::any_of(kPromptFragments.begin(), kPromptFragments.end(), in_text) ||
         std::any_of(kHallucinatedPhrases.begin(), kHallucinatedPhrases.end(), in_text);
}

std::string collapse_repetition(std::string_view text) {
  const Chars c = decode_utf8_lossy(text);
  const std::size_t n = c.size();
  if (n < kMinCollapseText) return std::string(text);
  const CharsView all(c);
  // Shorter units are tried first, then earlier positions, and only the first repetition found is
  // collapsed; k counts copies in a row from p.
  for (std::size_t i = 2; i <= std::min(n / 3, kMaxCollapseUnit); ++i) {
    for (std::size_t p = 0; p + 3 * i <= n; ++p) {
      const CharsView unit = all.substr(p, i);
      std::size_t k = 1;
      while (p + (k + 1) * i <= n && all.substr(p + k * i, i) == unit) ++k;
      // Units without a word character, such as "...", are left as they are.
      if (k < 3 || !has_word_char(unit)) continue;
      Chars result(all.substr(0, p + i));
      CharsView tail = all.substr(p + k * i);
      // For "nonono yes", unit "no" at p = 0 has k = 3 and the tail " yes" trims to 3 characters,
      // so the result is "no yes"; a longer tail is dropped.
      if (trim_chars(tail).size() <= kMaxKeptTail) {
        while (!tail.empty() && is_white_space(tail.back())) tail.remove_suffix(1);
        result.append(tail);
      }
      return encode_utf8(trim_chars(result));
    }
  }
  return std::string(text);
}

bool is_dropped_segment(std::string_view segment) {
  const std::string_view s = trim_white_space(segment);
  // A text that starts with a bracket is taken as an annotation whatever follows.
  if (s.empty() || s.front() == '(' || s.front() == '[' || s == "...") return true;
  if (has_unreadable(decode_utf8_lossy(s))) return true;
  return is_hallucination(s) || is_junk_text(s);
}

bool is_rejected_text(std::string_view text) { return is_junk_text(text) || is_hallucination(text); }

}  // namespace velmira
