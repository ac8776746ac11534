// Our tokenizer against the reference library, line by line over the corpus,
// on every generated tokenizer file: same ids, same tokens, same decoded text.
#include <gtest/gtest.h>

#include "reference_runner.hpp"
#include "tokenizer/tokenizer.hpp"

namespace velmira::tok {
namespace {

using testing::data_dir;

class Differential : public ::testing::TestWithParam<const char*> {};

TEST_P(Differential, MatchesReferenceOnEveryLine) {
  const auto file = data_dir() / "fixtures" / (std::string(GetParam()) + ".json");
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.ok()) << tok.error();
  const nlohmann::json corpus = testing::load_corpus();
  const nlohmann::json expected = testing::run_reference(file);
  ASSERT_EQ(expected.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string line = corpus[i].get<std::string>();
    const nlohmann::json& want = expected[i];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + nlohmann::json(line).dump());
    auto with = tok->encode(line, true);
    auto plain = tok->encode(line, false);
    ASSERT_TRUE(with.ok()) << with.error();
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(with->ids, want["ids"].get<std::vector<uint32_t>>());
    EXPECT_EQ(with->tokens, want["tokens"].get<std::vector<std::string>>());
    EXPECT_EQ(plain->ids, want["plain_ids"].get<std::vector<uint32_t>>());
    EXPECT_EQ(plain->tokens, want["plain_tokens"].get<std::vector<std::string>>());
    auto skip = tok->decode(want["ids"].get<std::vector<uint32_t>>(), true);
    auto keep = tok->decode(want["ids"].get<std::vector<uint32_t>>(), false);
    ASSERT_TRUE(skip.ok() && keep.ok());
    EXPECT_EQ(*skip, want["decoded_skip"].get<std::string>());
    EXPECT_EQ(*keep, want["decoded_keep"].get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(GeneratedFiles, Differential,
                         ::testing::Values("marian_nfkc", "marian_plain", "marian_legacy", "unigram_byte_fallback",
                                           "bpe_byte_level", "bpe_byte_level_pairs", "bpe_prefix", "bpe_suffix",
                                           "marian_first", "unigram_pipeline", "bpe_byte_level_prefix",
                                           "bpe_byte_fallback"),
                         [](const auto& info) { return std::string(info.param); });

// The reference aborts on this form, so it is checked against the same file
// without a normalizer instead.
TEST(NullCharsmap, LoadsAsNoNormalizer) {
  auto with_null = Tokenizer::from_file(data_dir() / "fixtures" / "marian_null_charsmap.json");
  auto plain = Tokenizer::from_file(data_dir() / "fixtures" / "marian_plain.json");
  auto nfkc = Tokenizer::from_file(data_dir() / "fixtures" / "marian_nfkc.json");
  ASSERT_TRUE(with_null.ok()) << with_null.error();
  ASSERT_TRUE(plain.ok() && nfkc.ok());
  size_t differs_from_nfkc = 0;
  for (const auto& line : testing::load_corpus()) {
    const std::string text = line.get<std::string>();
    EXPECT_EQ(with_null->encode(text, true)->ids, plain->encode(text, true)->ids) << text;
    differs_from_nfkc += with_null->encode(text, true)->ids != nfkc->encode(text, true)->ids;
  }
  EXPECT_GT(differs_from_nfkc, 0u);  // the corpus does exercise the normalizer
}

}  // namespace
}  // namespace velmira::tok
