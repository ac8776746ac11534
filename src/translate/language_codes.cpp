/*
 * Folds language-code spellings into canonical codes by trimming, lower-casing and hyphenating the
 * text and looking the result up in a fixed table, with Simplified Chinese as the answer for
 * anything unmatched. model_lang_code maps canonical codes onto model-folder sides, and
 * is_same_language compares canonical codes while refusing to treat an unmatched source as
 * Chinese. No state is kept.
 */
#include "translate/language_codes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velmira {
namespace {

constexpr std::string_view kSimplifiedChinese = "zh-CN";

struct CodeKey {
  std::string_view key;        // lower case, "-" as separator
  std::string_view canonical;
};

// Keys of the Simplified Chinese row are kept apart: the same-language test
// needs to tell a real Chinese code from the fallback.
constexpr std::array<std::string_view, 6> kSimplifiedChineseKeys = {
    "zh", "cmn", "zho", "zh-cn", "zh-hans", "zho-hans"};

// Searched linearly for an exact key; Simplified Chinese spellings are left out because a miss
// already gives zh-CN.
constexpr CodeKey kKeys[] = {
    {"yue", "zh-TW"}, {"zh-tw", "zh-TW"}, {"zh-hk", "zh-TW"}, {"zh-hant", "zh-TW"}, {"zho-hant", "zh-TW"},
    {"en", "en"}, {"eng", "en"}, {"en-us", "en"}, {"en-gb", "en"}, {"eng-latn", "en"},
    {"ja", "ja"}, {"jpn", "ja"}, {"ja-jp", "ja"}, {"jpn-jpan", "ja"},
    {"ko", "ko"}, {"kor", "ko"}, {"ko-kr", "ko"}, {"kor-hang", "ko"},
    {"es", "es"}, {"spa", "es"}, {"es-es", "es"}, {"spa-latn", "es"},
    {"fr", "fr"}, {"fra", "fr"}, {"fr-fr", "fr"}, {"fra-latn", "fr"},
    {"de", "de"}, {"deu", "de"}, {"de-de", "de"}, {"deu-latn", "de"},
    {"ru", "ru"}, {"rus", "ru"}, {"ru-ru", "ru"}, {"rus-cyrl", "ru"},
    {"pt", "pt"}, {"por", "pt"}, {"pt-br", "pt"}, {"por-latn", "pt"},
    {"it", "it"}, {"ita", "it"}, {"it-it", "it"}, {"ita-latn", "it"},
    {"ar", "ar"}, {"arb", "ar"}, {"arb-arab", "ar"},
    {"th", "th"}, {"tha", "th"},
    {"vi", "vi"}, {"vie", "vi"},
    {"id", "id"}, {"ind", "id"},
    {"ms", "ms"}, {"zsm", "ms"},
    {"hi", "hi"}, {"hin", "hi"},
    {"tr", "tr"}, {"tur", "tr"},
    {"nl", "nl"}, {"nld", "nl"},
    {"pl", "pl"}, {"pol", "pl"},
    {"uk", "uk"}, {"ukr", "uk"},
    {"sv", "sv"}, {"swe", "sv"},
    {"el", "el"}, {"ell", "el"},
    {"cs", "cs"}, {"ces", "cs"},
    {"ro", "ro"}, {"ron", "ro"},
    {"hu", "hu"}, {"hun", "hu"},
    {"da", "da"}, {"dan", "da"},
    {"fi", "fi"}, {"fin", "fi"},
    {"no", "no"}, {"nor", "no"},
    {"he", "he"}, {"heb", "he"},
    {"tl", "tl"}, {"fil", "tl"}, {"tgl", "tl"},
};

constexpr std::array<std::string_view, 10> kModelSides = {
    "en", "ja", "ko", "fr", "de", "es", "ru", "it", "ar", "zh"};

// Byte lengths that occur among the keys, e.g. 5 for "zh-tw" and 8 for "eng-latn"; any other
// length, such as 4 for "auto", goes to the fallback without a scan.
bool is_key_length(std::size_t n) { return n == 2 || n == 3 || n == 5 || n == 7 || n == 8; }

// Unicode white space trimmed at both ends, then the full lower-case mapping.
std::string trim_and_lower(std::string_view code) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  int32_t begin = 0;
  int32_t end = s.length();
  // moveIndex32 steps over whole code points, so a surrogate pair counts as one character.
  while (begin < end && u_hasBinaryProperty(s.char32At(begin), UCHAR_WHITE_SPACE)) {
    begin = s.moveIndex32(begin, 1);
  }
  while (end > begin) {
    const int32_t prev = s.moveIndex32(end, -1);
    if (!u_hasBinaryProperty(s.char32At(prev), UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  icu::UnicodeString trimmed(s, begin, end - begin);
  // The root locale keeps the mapping independent of the process's default locale.
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

std::string with_hyphens(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

bool is_simplified_chinese_key(std::string_view key) {
  return std::find(kSimplifiedChineseKeys.begin(), kSimplifiedChineseKeys.end(), key) !=
         kSimplifiedChineseKeys.end();
}

}  // namespace

// E.g. " ZH_tw " trims and lowers to "zh_tw", becomes "zh-tw" and maps to "zh-TW".
std::string_view normalize_lang_code(std::string_view code) {
  const std::string key = with_hyphens(trim_and_lower(code));
  if (!is_key_length(key.size())) return kSimplifiedChinese;
  for (const CodeKey& entry : kKeys) {
    if (entry.key == key) return entry.canonical;
  }
  return kSimplifiedChinese;
}

std::optional<std::string_view> model_lang_code(std::string_view code) {
  const std::string_view canonical = normalize_lang_code(code);
  // Both Chinese forms share the "zh" side; any other canonical code is kept only if listed, so
  // "pt" gives none.
  if (canonical == "zh-CN" || canonical == "zh-TW") return std::string_view("zh");
  for (std::string_view side : kModelSides) {
    if (side == canonical) return side;
  }
  return std::nullopt;
}

bool is_same_language(std::string_view a, std::string_view b) {
  const std::string a1 = trim_and_lower(a);
  // Checked before normalizing, because empty text and "auto" would otherwise normalize to zh-CN
  // and match a Chinese target.
  if (a1.empty() || a1 == "auto") return false;
  const std::string_view na = normalize_lang_code(a);
  // Canonical codes are static texts of one spelling, so plain equality is
  // the case-insensitive comparison.
  if (na != normalize_lang_code(b)) return false;
  if (na != kSimplifiedChinese) return true;
  // Both sides are zh-CN here: only a real Chinese key in `a` counts, so "xx" against "zh" is
  // false while "zh_Hans" against "zh" is true; `b` gets no such check, hence the asymmetry.
  return is_simplified_chinese_key(with_hyphens(a1));
}

}  // namespace velmira
