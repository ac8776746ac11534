/*
 * Sorts the code points of a UTF-8 text into script classes by fixed code point ranges and ICU's
 * Alphabetic property. detect_script counts each class and picks the largest, with kana checked
 * first as a sign of Japanese. expected_script maps a language code to a name from the same set,
 * so the two results can be compared as strings. result_language instead asks which scripts occur
 * at all and picks by a fixed priority. Invalid bytes are read as U+FFFD, which falls in no class.
 */
#include "audio/script_checks.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "audio/text_filters.hpp"

namespace velmira {
namespace {

bool in(UChar32 c, UChar32 lo, UChar32 hi) { return c >= lo && c <= hi; }
bool is_kana(UChar32 c) { return in(c, 0x3040, 0x30FF); }
bool is_han(UChar32 c) { return in(c, 0x4E00, 0x9FFF); }
bool is_hangul(UChar32 c) { return in(c, 0xAC00, 0xD7AF) || in(c, 0x1100, 0x11FF); }
bool is_cyrillic(UChar32 c) { return in(c, 0x0400, 0x04FF); }
bool is_arabic(UChar32 c) { return in(c, 0x0600, 0x06FF); }

// Calls `visit` with each code point; an invalid sequence is U+FFFD.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    visit(c < 0 ? UChar32{0xFFFD} : c);
  }
}

// The classes in the order of the majority rule; kana is kept apart.
enum Script { Han, Hangul, Cyrillic, Arabic, Thai, Devanagari, Latin, ScriptCount };
constexpr std::array<std::string_view, ScriptCount> kScriptNames = {
    "han", "hangul", "cyrillic", "arabic", "thai", "devanagari", "latin"};

}  // namespace

std::string_view detect_script(std::string_view text) {
  std::size_t kana = 0;
  std::array<std::size_t, ScriptCount> counts{};
  for_each_code_point(text, [&](UChar32 c) {
    // Each code point adds to at most one class. Hebrew (U+0590..U+05FF) is counted as arabic. For
    // latin, c | 0x20 folds ASCII upper case onto lower ('A' 0x41 becomes 'a' 0x61), and any
    // Alphabetic character from U+00AA that no earlier range took counts too.
    if (is_kana(c)) ++kana;
    else if (is_han(c)) ++counts[Han];
    else if (is_hangul(c)) ++counts[Hangul];
    else if (is_cyrillic(c)) ++counts[Cyrillic];
    else if (is_arabic(c) || in(c, 0x0590, 0x05FF)) ++counts[Arabic];
    else if (in(c, 0x0900, 0x097F)) ++counts[Devanagari];
    else if (in(c, 0x0E00, 0x0E7F)) ++counts[Thai];
    else if ((c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ||
             (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)))
      ++counts[Latin];
  });
  // Kana 3 and Han 12 give 12 >= 12, so "ja"; kana 2 with Han 12 gives 8 < 12, and the majority
  // rule decides.
  if (!text.empty() && kana > 0 && 4 * kana >= counts[Han]) return "ja";
  std::size_t best = 0;
  std::string_view name = "none";
  for (int s = 0; s < ScriptCount; ++s) {
    // The >= lets a later class take a tie, and counts[s] > 0 keeps "none" when nothing was
    // counted.
    if (counts[s] > 0 && counts[s] >= best) {
      best = counts[s];
      name = kScriptNames[s];
    }
  }
  return name;
}

std::string_view expected_script(std::string_view code) {
  struct Entry {
    std::string_view code;
    std::string_view script;
  };
  static constexpr Entry kTable[] = {
      {"zh", "han"},        {"yue", "han"},       {"ja", "ja"},         {"ko", "hangul"},
      {"ru", "cyrillic"},   {"uk", "cyrillic"},   {"bg", "cyrillic"},   {"sr", "cyrillic"},
      {"ar", "arabic"},     {"fa", "arabic"},     {"ur", "arabic"},     {"he", "arabic"},
      {"th", "thai"},       {"hi", "devanagari"}, {"mr", "devanagari"}, {"ne", "devanagari"},
  };
  // The comparison is exact, so "ZH" or "zh-cn" falls through to "latin".
  for (const auto& e : kTable)
    if (e.code == code) return e.script;
  return "latin";
}

std::string result_language(std::string_view detected, std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::string(detected);
  bool kana = false, hangul = false, cyrillic = false, arabic = false, han = false;
  for_each_code_point(trimmed, [&](UChar32 c) {
    kana = kana || is_kana(c);
    hangul = hangul || is_hangul(c);
    cyrillic = cyrillic || is_cyrillic(c);
    arabic = arabic || is_arabic(c);
    han = han || is_han(c);
  });
  // Presence, not majority: a text holding both Cyrillic and Han returns "ru", and a single kana
  // anywhere makes it "ja".
  if (kana) return "ja";
  if (hangul) return "ko";
  if (cyrillic) return "ru";
  if (arabic) return "ar";
  if (han) return "zh";
  if (detected.empty() || detected == "auto") return "en";
  return std::string(detected);
}

}  // namespace velmira
