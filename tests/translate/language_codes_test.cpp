/*
 * Table-driven checks of three language-code helpers: normalize_lang_code folds a free-form code
 * to one canonical code, model_lang_code maps a code to a model's language side or to nothing, and
 * is_same_language compares two codes. Each parameterized suite turns its list of cases into one
 * test per case and prints the offending input on failure. The cases fix the fallback: a code the
 * helpers do not know, including empty text and "auto", normalizes to zh-CN, and the other two
 * helpers build on that result.
 */
#include "translate/language_codes.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmira {
namespace {

// A raw code and the canonical code normalize_lang_code is expected to return for it.
struct NormalizeCase {
  std::string input;
  std::string expected;
};

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

// Streams the raw input into the failure message, because the generated test names carry only an
// index.
TEST_P(NormalizeTest, MapsToCanonicalCode) {
  EXPECT_EQ(normalize_lang_code(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

// Only listed spellings are accepted: "EN_us" gives en, but en-AU, es-MX and nb fall back to
// zh-CN. Some regions pick another code: zh-HK and yue give zh-TW, and pt_BR gives pt while pt-PT
// falls back. Three-letter and script-tagged forms such as eng_Latn map like their two-letter
// codes.
INSTANTIATE_TEST_SUITE_P(
    Codes, NormalizeTest,
    ::testing::Values(
        NormalizeCase{"  EN_us \t", "en"}, NormalizeCase{"zho_Hans", "zh-CN"},
        NormalizeCase{"zho_Hant", "zh-TW"}, NormalizeCase{"YUE", "zh-TW"},
        NormalizeCase{"zh-HK", "zh-TW"}, NormalizeCase{"pt_BR", "pt"},
        NormalizeCase{"pt-PT", "zh-CN"}, NormalizeCase{"en-AU", "zh-CN"},
        NormalizeCase{"es-MX", "zh-CN"}, NormalizeCase{"nb", "zh-CN"},
        NormalizeCase{"english", "zh-CN"}, NormalizeCase{"", "zh-CN"},
        NormalizeCase{"auto", "zh-CN"}, NormalizeCase{"fil", "tl"}, NormalizeCase{"tgl", "tl"},
        NormalizeCase{"arb_Arab", "ar"}, NormalizeCase{"eng_Latn", "en"},
        NormalizeCase{"jpn_Jpan", "ja"}, NormalizeCase{"kor_Hang", "ko"},
        NormalizeCase{"rus_Cyrl", "ru"}, NormalizeCase{"zsm", "ms"}, NormalizeCase{"heb", "he"},
        // Unicode white space (no-break and ideographic spaces) is trimmed too.
        NormalizeCase{"\u00a0ja\u3000", "ja"},
        // Full lower-case mapping: KELVIN SIGN lowers to an ASCII "k".
        NormalizeCase{"\u212Ao", "ko"},
        // Inner white space is not removed.
        NormalizeCase{"e n", "zh-CN"},
        // Lengths no key has.
        NormalizeCase{"e", "zh-CN"}, NormalizeCase{"en-usa", "zh-CN"},
        NormalizeCase{"eng-latn-x", "zh-CN"},
        // Not valid UTF-8: simply unknown.
        NormalizeCase{"\xff\xfe", "zh-CN"}));

// Canonical codes are a fixed point: normalizing one, including the mixed-case zh-CN and zh-TW,
// gives it back unchanged.
TEST(NormalizeLangCode, EveryCanonicalCodeMapsToItself) {
  for (const char* code : {"zh-CN", "zh-TW", "en", "ja", "ko", "es", "fr", "de", "ru", "pt", "it",
                           "ar", "th", "vi", "id", "ms", "hi", "tr", "nl", "pl", "uk", "sv", "el",
                           "cs", "ro", "hu", "da", "fi", "no", "he", "tl"}) {
    EXPECT_EQ(normalize_lang_code(code), code);
  }
}

// expected is nullopt where a code normalizes fine but has no model side.
struct ModelCase {
  std::string input;
  std::optional<std::string> expected;
};

class ModelLangCodeTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelLangCodeTest, MapsToModelSide) {
  const auto got = model_lang_code(GetParam().input);
  // The result is copied into an optional std::string so that the check compares text, whatever
  // type model_lang_code hands back.
  const std::optional<std::string> got_text = got ? std::optional<std::string>(std::string(*got)) : std::nullopt;
  EXPECT_EQ(got_text, GetParam().expected) << "input: " << GetParam().input;
}

// Both Chinese codes collapse to the single model side zh. Unknown codes and auto fall back
// through zh-CN to zh. pt, th, tl and nl have no model side, and fra_Latn is normalized before
// mapping.
INSTANTIATE_TEST_SUITE_P(
    Codes, ModelLangCodeTest,
    ::testing::Values(ModelCase{"zh-TW", "zh"}, ModelCase{"zh-CN", "zh"}, ModelCase{"arb_Arab", "ar"},
                      ModelCase{"pt", std::nullopt}, ModelCase{"th", std::nullopt},
                      ModelCase{"tl", std::nullopt}, ModelCase{"xx", "zh"}, ModelCase{"auto", "zh"},
                      ModelCase{"EN", "en"}, ModelCase{"ja", "ja"}, ModelCase{"ko", "ko"},
                      ModelCase{"fra_Latn", "fr"}, ModelCase{"de", "de"}, ModelCase{"es", "es"},
                      ModelCase{"ru", "ru"}, ModelCase{"it", "it"}, ModelCase{"nl", std::nullopt}));

// Two codes and whether is_same_language should treat them as one language.
struct SameCase {
  std::string a;
  std::string b;
  bool expected;
};

class SameLanguageTest : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameLanguageTest, DecidesSameLanguage) {
  EXPECT_EQ(is_same_language(GetParam().a, GetParam().b), GetParam().expected)
      << GetParam().a << " vs " << GetParam().b;
}

// The cases show the check is not symmetric. An unknown, auto or empty first code gives false,
// while auto or an unknown code as the second one normalizes to zh-CN and matches zh or zho_Hans.
// zh-TW and zh-CN count as different languages, so yue matches zh-TW but not zho_Hans.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SameLanguageTest,
    ::testing::Values(SameCase{"auto", "auto", false}, SameCase{" AUTO ", "zh", false}, SameCase{"", "zh", false},
                      SameCase{"en-US", "eng_Latn", true}, SameCase{"zh", "zho_Hans", true},
                      SameCase{"ZH_Hans", "zh", true}, SameCase{"yue", "zh-TW", true},
                      SameCase{"yue", "zho_Hans", false}, SameCase{"xx", "zho_Hans", false},
                      SameCase{"pt", "por_Latn", true}, SameCase{"zh", "auto", true},
                      SameCase{"en", "ja", false}, SameCase{"zho_Hans", "xx", true},
                      SameCase{"ja", "jpn_Jpan", true}));

}  // namespace
}  // namespace velmira
