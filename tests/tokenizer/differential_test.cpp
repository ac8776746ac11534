// Our tokenizer against the reference library, line by line over the corpus,
// on every generated tokenizer file: same ids, same tokens, same decoded text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "reference_runner.hpp"
#include "tokenizer/tokenizer.hpp"

namespace velmira::tok {
namespace {

using testing::data_dir;

class Differential : public ::testing::TestWithParam<const char*> {};

// Lines of random pieces chosen to meet the tricky paths: added tokens with
// their strip options, marks, joiners, CR LF, byte tokens, spaces of all kinds.
std::filesystem::path random_corpus() {
  static const char* const PIECES[] = {
      "a", "e", "hello", "The", "  ", " ", "\t", "\n", "\r\n", "0", "42", "3.14", ",", ".", "!", "'s", "'ll", "-", "_",
      "\u2581", "</s>", "<unk>", "<pad>", "<s>", "[MASK]", "MASK", "mask", "<|endoftext|>", " hello", "<0x41>",
      "\u0301", "\u0308", "\u200d", "\u200b", "\ufeff", "\u00ad", "\u3000", "\u00a0", "\U0001F600",
      "\U0001F1E9\U0001F1EA", "\u4eca\u5929", "\uff26\uff55", "\ufb01", "\ud55c", "\u00df", "\u0130", "\u03a3",
      "\u00e9", "e\u0301", "\u2460", "\u00bd", "\ua66e", "\u0915\u094d\u0937", "HeLLo", "W\u00d6RLD", "RAW"};
  const auto path = std::filesystem::temp_directory_path() / ("velmira-tok-random-" + std::to_string(::getpid()) + ".json");
  std::mt19937 rng(20240607);
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    const unsigned n = rng() % 24;
    for (unsigned k = 0; k < n; ++k) line += PIECES[rng() % std::size(PIECES)];
    lines.push_back(line);
  }
  std::ofstream(path) << lines.dump();
  return path;
}

// `plain_only` compares only the encoding without special tokens (enough for
// the probe files, which have no post-processor or decoder).
void compare_with_reference(const Tokenizer& tok, const std::filesystem::path& file, const std::filesystem::path& corpus_file,
                            bool plain_only = false) {
  const nlohmann::json corpus = nlohmann::json::parse(testing::read_file(corpus_file));
  const nlohmann::json expected = testing::run_reference(file, plain_only ? "--plain" : "", corpus_file);
  ASSERT_EQ(expected.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string line = corpus[i].get<std::string>();
    const nlohmann::json& want = expected[i];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + nlohmann::json(line).dump());
    auto plain = tok.encode(line, false);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->ids, want["plain_ids"].get<std::vector<uint32_t>>());
    EXPECT_EQ(plain->tokens, want["plain_tokens"].get<std::vector<std::string>>());
    if (plain_only) continue;
    auto with = tok.encode(line, true);
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_EQ(with->ids, want["ids"].get<std::vector<uint32_t>>());
    EXPECT_EQ(with->tokens, want["tokens"].get<std::vector<std::string>>());
    auto skip = tok.decode(want["ids"].get<std::vector<uint32_t>>(), true);
    auto keep = tok.decode(want["ids"].get<std::vector<uint32_t>>(), false);
    ASSERT_TRUE(skip.ok() && keep.ok());
    EXPECT_EQ(*skip, want["decoded_skip"].get<std::string>());
    EXPECT_EQ(*keep, want["decoded_keep"].get<std::string>());
  }
}

TEST_P(Differential, MatchesReferenceOnEveryLine) {
  const auto file = data_dir() / "fixtures" / (std::string(GetParam()) + ".json");
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.ok()) << tok.error();
  compare_with_reference(*tok, file, testing::corpus_path());
}

TEST_P(Differential, MatchesReferenceOnRandomLines) {
  const auto file = data_dir() / "fixtures" / (std::string(GetParam()) + ".json");
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.ok()) << tok.error();
  const auto corpus = random_corpus();
  compare_with_reference(*tok, file, corpus);
  std::filesystem::remove(corpus);
}

INSTANTIATE_TEST_SUITE_P(GeneratedFiles, Differential,
                         ::testing::Values("marian_nfkc", "marian_plain", "marian_legacy", "unigram_byte_fallback",
                                           "bpe_byte_level", "bpe_byte_level_pairs", "bpe_prefix", "bpe_suffix",
                                           "marian_first", "unigram_pipeline", "bpe_byte_level_prefix",
                                           "bpe_byte_fallback", "marian_truncated", "bpe_byte_level_padded"),
                         [](const auto& info) { return std::string(info.param); });

// Every code point X as the word "aXa", through files that each show one
// component's view of characters (normal forms, case, marks, graphemes,
// punctuation, digits, word characters). The grapheme file also sees X right
// after U+0001, CR and LF, which no character may extend: "aXa\x01X\rX\nX".
struct Probe {
  const char* file;
  bool after_controls;
};

void PrintTo(const Probe& p, std::ostream* os) { *os << p.file; }

class EveryCodePoint : public ::testing::TestWithParam<Probe> {};

TEST_P(EveryCodePoint, MatchesReference) {
  const auto file = data_dir() / "fixtures" / (std::string(GetParam().file) + ".json");
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.ok()) << tok.error();
  const auto path = std::filesystem::temp_directory_path() / ("velmira-tok-all-" + std::to_string(::getpid()) + ".json");
  nlohmann::json lines = nlohmann::json::array();
  std::string line;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // UTF-8 written out here, independently of the library under test.
    std::string one;
    if (c < 0x80) {
      one += static_cast<char>(c);
    } else if (c < 0x800) {
      one += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      one += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      one += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    // The controls follow in the same word (nothing joins a character to a
    // control after it), which keeps the token count down.
    line += "a" + one + "a" + (GetParam().after_controls ? "\x01" + one + "\r" + one + "\n" + one : "") + " ";
    if (c % 1024 == 1023) {
      lines.push_back(line);
      line.clear();
    }
  }
  lines.push_back(line);
  std::ofstream(path) << lines.dump();
  compare_with_reference(*tok, file, path, true);
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Probes, EveryCodePoint,
                         ::testing::Values(Probe{"probe_nfc", false}, Probe{"probe_nfd", false},
                                           Probe{"probe_nfkc", false}, Probe{"probe_nfkd", false},
                                           Probe{"probe_lowercase", false}, Probe{"probe_strip_accents", false},
                                           Probe{"probe_graphemes", true}, Probe{"probe_punctuation", false},
                                           Probe{"probe_digits", false}, Probe{"probe_whitespace", false},
                                           Probe{"probe_byte_level", false}),
                         [](const auto& info) { return std::string(info.param.file); });

// One loaded tokenizer shared by several threads gives what it gives alone.
TEST_P(Differential, SharedAcrossThreadsGivesSameResults) {
  auto tok = Tokenizer::from_file(data_dir() / "fixtures" / (std::string(GetParam()) + ".json"));
  ASSERT_TRUE(tok.ok()) << tok.error();
  std::vector<std::string> lines;
  std::vector<Encoding> alone;
  for (const auto& line : testing::load_corpus()) {
    lines.push_back(line.get<std::string>());
    alone.push_back(*tok->encode(lines.back(), true));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < lines.size(); ++i) {
          const size_t j = (i + static_cast<size_t>(k) * 7) % lines.size();
          auto e = tok->encode(lines[j], true);
          if (!e.ok() || e->ids != alone[j].ids || e->tokens != alone[j].tokens) ++mismatches;
          if (!tok->decode(alone[j].ids, true).ok()) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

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
