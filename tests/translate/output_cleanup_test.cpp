// Clean-up of model output: replacement characters and runaway repetitions.
#include "translate/output_cleanup.hpp"

#include <gtest/gtest.h>

namespace velmira {
namespace {

TEST(CleanTranslationOutput, CollapsesRepeatsAndDropsReplacementCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"好的好的好的好的", "好的"},
      {"the the the end", "the end"},
      {"thank you thank you thank you", "thank you"},
      {"ok ok ok ok", "ok"},
      {"hahaha", "ha"},
      {"aaaaaa", "aa"},  // the longer unit is tried first
      {"abcabc", "abcabc"},
      {"x  y y y", "x y"},  // a word collapse also joins with single blanks
      {"a  b\tc", "a  b\tc"},  // nothing collapsed: spacing kept
      {"  \u3000hello\n", "hello"},
      {"\uFFFD \uFFFD\uFFFD ", ""},
      {"bon\uFFFDjour\uFFFE", "bonjour"},
      {"", ""},
      {"   ", ""},
      {"one two one two one two one two", "one two"},
      {"a b a b", "a b a b"},  // two copies stay
      {"ab", "ab"},
      {"xyzxyzxyz!", "xyz!"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_translation_output(c.in), c.out) << c.in;
}

TEST(CollapseRepeats, KeepsOneCopyOfThreeOrMore) {
  const std::vector<std::string_view> t = {"a", "b", "b", "b", "b", "c", "c"};
  auto r = collapse_repeats(t, 1);
  EXPECT_TRUE(r.collapsed);
  EXPECT_EQ(r.kept, (std::vector<std::string_view>{"a", "b", "c", "c"}));
  r = collapse_repeats(t, 2);
  EXPECT_FALSE(r.collapsed);
  EXPECT_EQ(r.kept, t);
}

}  // namespace
}  // namespace velmira
