/*
 * Checks the filters that clean recognised text: Unicode white-space trimming, word-character
 * tests, lossy UTF-8 decoding, full lower-casing, the junk and hallucination verdicts, repetition
 * collapsing, and the per-segment and whole-text rejection built on them. Most tests are tables of
 * inputs and expected results, run in a loop that prints the input on each failure.
 */
#include "audio/text_filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/text_filters_unicode.hpp"

namespace velmira {
namespace {

// One input text and the boolean the predicate under test should return; the junk, hallucination,
// segment and whole-text tables all share it.
struct Verdict {
  std::string text;
  bool expected;
};

// Trimming goes by Unicode white space: the ideographic and no-break spaces, NEL, the thin space
// and the line and paragraph separators all go, while the zero width space stays because it is no
// white space. An input of only white space, or an empty one, ends empty.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  hello world \t\n"), "hello world");
  EXPECT_EQ(trim_white_space("\u3000\u00A0你好\u2009\u0085"), "你好");
  EXPECT_EQ(trim_white_space("\u200B zero width is not white space"), "\u200B zero width is not white space");
  EXPECT_EQ(trim_white_space(" \u2028\u2029\u202F\u205F\u1680 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(TextFiltersUnicode, WordCharacters) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U'a', true},  {U'Z', true},  {U'7', true},     {U'_', false},  {U' ', false},  {U'。', false},
      {U'好', true}, {U'ä', true},  {U'ª', true},     {U'²', true},   {U'½', true},   {U'Ⅻ', true},
      {U'١', true},  {U'!', false}, {U'\u00A9', false}, {U'\u0301', false}, {U'한', true},
  };
  // The cast makes a failure print the code point as a number.
  for (const auto& [c, word] : cases) EXPECT_EQ(is_word_char(c), word) << static_cast<unsigned>(c);
}

// A truncated but well-begun sequence gives a single U+FFFD, while an encoded surrogate gives one
// per byte (three) and an overlong form two; valid text, four-byte emoji included, decodes and
// encodes unchanged.
TEST(TextFiltersUnicode, LossyDecodingReplacesEachBadSequenceOnce) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), U"a\uFFFDb");
  EXPECT_EQ(decode_utf8_lossy("\xE4\xBD"), U"\uFFFD");            // truncated 好
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), U"\uFFFD\uFFFD");      // overlong
  EXPECT_EQ(decode_utf8_lossy("好😀"), U"好😀");
  EXPECT_EQ(encode_utf8(U"好😀é"), "好😀é");
}

TEST(TextFiltersUnicode, FullLowerCaseMapping) {
  EXPECT_EQ(to_lower_full("THE END"), "the end");
  EXPECT_EQ(to_lower_full("ÀÉÎ ΣΟΦΟΣ"), "àéî σοφος");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307");
  EXPECT_EQ(to_lower_full("MBC 뉴스"), "mbc 뉴스");
}

// The table shows the rules: replacement or noncharacter code points, invalid bytes and text
// without word characters are junk; one CJK character four times is junk but three is not; four
// full stops in a row are junk; a word or group of up to eight words repeated three times at the
// start is junk, ASCII letters compared without case; character units of up to six repeat the same
// way, compared exactly.
TEST(IsJunkText, Cases) {
  const std::vector<Verdict> cases = {
      {"", true},
      {"   ", true},
      {"\uFFFD hello", true},
      {"ok \uFFFE", true},
      {"bad \xFF byte", true},
      {"。。。！", true},
      {"... !?", true},
      {"OK。", false},
      {"哈哈哈", false},
      {"哈哈哈哈", true},
      {"好。。。。", true},
      {"a   b", false},
      {"wait.... what", true},
      {"ha ha ha", true},
      {"Ha ha HA", true},
      {"ha ha", false},
      {"Ä ä Ä", false},  // only ASCII letters are compared without case
      {"thank you thank you thank you so much", true},
      {"so thank you thank you thank you", false},
      {"a b c d e f g h a b c d e f g h a b c d e f g h", true},  // an eight-word group
      {"a b c d e f g h i a b c d e f g h i a b c d e f g h i", false},  // nine words: too long
      {"好的好的好的我们走吧", true},
      {"好的好的好的", false},
      {"abcabcabcxx", true},
      {"abcdefabcdefabcdef", true},
      {"abcdefgabcdefgabcdefg", false},  // a seven-character unit
      {"AbAbab and so on", false},       // characters compare exactly
      {"Hello, how are you today?", false},
      {"我们今天去公园散步吧", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_junk_text(c.text), c.expected) << c.text;
}

// Credit, subscription and subtitle phrases match anywhere and in any case, even inside a longer
// word ("the ending", "thumbcbc"), while near misses such as "We watched it end" or "Thank you
// very much" pass. A prompt-like Chinese phrase counts only in its longer forms.
TEST(IsHallucination, Cases) {
  const std::vector<Verdict> cases = {
      {"", true},
      {" \t ", true},
      {"Thanks for watching!", true},
      {"ご視聴ありがとうございました", true},
      {"チャンネル登録お願いします", true},
      {"最後まで視聴いただきありがとう", true},
      {"THE END", true},
      {"That was the end of it", true},
      {"MBC 뉴스", true},
      {"Subtitles by the community", true},
      {"www.AMARA.org", true},
      {"Thank you for listening.", true},
      {"Please subscribe and like", true},
      {"Subscribe to my channel", true},
      {"like and subscribe", true},
      {"Copyright 2024", true},
      {"All Rights Reserved", true},
      {"Translated by someone", true},
      {"Sous-titres réalisés par", true},
      {"Sous-titrage ST'", true},
      {"Thank you for watching", true},
      {"thumbcbc", true},  // inside a longer word too
      {"以下是普通话与英文混合的日常对话", true},
      {"好的，请使用简体中文并正确添加逗号", true},
      {"以下是普通话", false},
      {"Thank you very much", false},
      {"the ending", true},
      {"We watched it end", false},
      {"今天天气很好", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.expected) << c.text;
}

// A unit repeated three or more times keeps one copy; a short remainder after the run stays, a
// longer one is dropped, and trailing white space goes. Text under six characters and units of
// punctuation alone are left as they are.
TEST(CollapseRepetition, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"好的好的好的", "好的"},
      {"我们说好的好的好的然后走吧", "我们说好的然后走吧"},
      {"我们说好的好的好的然后我们一起去吃饭吧", "我们说好的"},
      {"好。。。。。。", "好。。。。。。"},  // a unit of punctuation only is left alone
      {"short", "short"},
      {"ababa", "ababa"},                   // under six characters
      {"ababab", "ab"},
      {"no repeats in here", "no repeats in here"},
      {"hi hi hi there", "hi there"},
      {"go go go go go!", "go go!"},  // the last copy runs into "!", so it is tail
      {"xx okokok  ", "xx ok"},                // trailing white space of the tail removed
      {"la la la la la la la la la la la la la la la la", "la la"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_repetition(c.in), c.out) << c.in;
}

// Bracketed tags, punctuation alone, blanks, a replacement character, hallucinations and junk drop
// the segment; surrounding spaces alone do not.
TEST(SegmentFilter, DropsTheRightSegments) {
  const std::vector<Verdict> cases = {
      {"[Music]", true},
      {"(applause)", true},
      {"...", true},
      {"   ", true},
      {"", true},
      {"[BLANK_AUDIO]", true},
      {"\uFFFD", true},
      {"Thanks for watching!", true},
      {"ha ha ha", true},
      {"....", true},  // junk: no word character
      {"Hello there.", false},
      {"你好", false},
      {"... and then", false},
      {"  Hello  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dropped_segment(c.text), c.expected) << c.text;
}

// The whole-text check rejects on either verdict, so an already collapsed sentence passes.
TEST(WholeTextCheck, RejectsJunkAndHallucinations) {
  const std::vector<Verdict> cases = {
      {"", true},
      {"哈哈哈哈", true},
      {"the end", true},
      {"以下是普通话与英文混合", true},
      {"我们说好的然后走吧", false},
      {"Hello world", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rejected_text(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velmira
