#include "audio/script_checks.hpp"

#include <gtest/gtest.h>

namespace velmira {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(DetectScript, ClassifiesByMajorityWithKanaRuleAndLatinWinningTies) {
  const Case cases[] = {
      {"OK 好", "latin"},         // 2 latin letters against 1 han
      {"好的 OK", "latin"},       // 2 against 2: latin wins the tie
      {"漢字かな", "ja"},         // 2 kana, 2 han: 4 x 2 >= 2
      {"漢字漢字漢字漢字漢字か", "han"},  // 1 kana, 10 han: 4 < 10
      {"123 !", "none"},
      {"", "none"},
      {"你好世界", "han"},
      {"안녕 하세요", "hangul"},
      {"한漢", "hangul"},         // hangul wins a tie with han
      {"Привет", "cyrillic"},
      {"مرحبا", "arabic"},
      {"שלום", "arabic"},         // Hebrew counts as arabic
      {"नमस्ते", "devanagari"},
      {"สวัสดี", "thai"},
      {"Grüße", "latin"},         // Alphabetic beyond ASCII
      {"\xff\xfe", "none"},       // invalid bytes are not counted
  };
  for (const auto& c : cases) EXPECT_EQ(detect_script(c.input), c.expected) << c.input;
}

TEST(ExpectedScript, MapsLowerCaseCodesAndDefaultsToLatin) {
  const Case cases[] = {
      {"zh", "han"},      {"yue", "han"},     {"ja", "ja"},          {"ko", "hangul"},
      {"ru", "cyrillic"}, {"uk", "cyrillic"}, {"bg", "cyrillic"},    {"sr", "cyrillic"},
      {"ar", "arabic"},   {"fa", "arabic"},   {"ur", "arabic"},      {"he", "arabic"},
      {"th", "thai"},     {"hi", "devanagari"}, {"mr", "devanagari"}, {"ne", "devanagari"},
      {"en", "latin"},    {"EN", "latin"},    {"ZH", "latin"},       {"", "latin"},
      {"haw", "latin"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_script(c.input), c.expected) << c.input;
}

TEST(ResultLanguage, ScriptOverridesDetectionInRuleOrder) {
  struct LanguageCase {
    const char* detected;
    const char* text;
    const char* expected;
  };
  const LanguageCase cases[] = {
      {"zh", "こんにちは世界", "ja"},  // one kana makes it Japanese
      {"en", "Привет", "ru"},
      {"uk", "Привіт", "ru"},
      {"fa", "سلام", "ar"},
      {"ja", "你好", "zh"},
      {"en", "안녕 世界", "ko"},       // Hangul before Han
      {"de", "Hello", "de"},            // no script rule: the detected code
      {"", "Hello", "en"},
      {"auto", "Hello", "en"},
      {"fr", "   ", "fr"},              // an empty text keeps the code
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(result_language(c.detected, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velmira
