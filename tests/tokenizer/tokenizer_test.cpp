// Loading errors, the public API and the cases the reference cannot be
// asked about (it crashes on them), on small tokenizers written inline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tokenizer/tokenizer.hpp"

namespace velmira::tok {
namespace {

using ::testing::HasSubstr;
using ::testing::EndsWith;
using Json = nlohmann::json;

// "</s>" 0, "<unk>" 1, a few pieces; Metaspace both ways; "</s>" appended.
Json small_unigram() {
  // Vocabulary positions are the ids: </s> 0, <unk> 1, ▁he 2, llo 3, ▁ 4, h 5, e 6, l 7, o 8; ▁he
  // (-1) plus llo (-2) outscores any split into single letters, which is why "hello" becomes 2, 3.
  return Json::parse(R"({
    "added_tokens": [
      {"id": 0, "content": "</s>", "special": true, "normalized": false},
      {"id": 1, "content": "<unk>", "special": true, "normalized": false}],
    "normalizer": null,
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
      "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}},
    "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
    "model": {"type": "Unigram", "unk_id": 1, "vocab": [
      ["</s>", 0.0], ["<unk>", 0.0], ["\u2581he", -1.0], ["llo", -2.0], ["\u2581", -3.0],
      ["h", -4.0], ["e", -4.0], ["l", -4.0], ["o", -4.0]]}
  })");
}

// A BPE model without merges (one token per letter) whose template puts z
// (id 10) before the text and z z after it.
Json bpe_with_template() {
  // Vocabulary ids are sparse: five entries, but z sits at 10, so counts and largest ids differ;
  // both template tokens resolve to z, giving three special ids per encoding.
  return Json::parse(R"({
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<pad>": 3, "z": 10}, "merges": []},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "</s>", "type_id": 0}}],
      "special_tokens": {"<s>": {"id": "<s>", "ids": [10], "tokens": ["z"]},
                         "</s>": {"id": "</s>", "ids": [10, 10], "tokens": ["z", "z"]}}}
  })");
}

// Goes through the same text path users take (dump, then from_json) and prints the load error in
// the test output if loading fails.
Tokenizer load(const Json& j) {
  auto t = Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.ok()) << t.error();
  return std::move(t).value();
}

TEST(Tokenizer, EncodesWithAndWithoutSpecialTokens) {
  const Tokenizer t = load(small_unigram());
  // With special tokens the template appends </s> (id 0) after the text.
  auto with = t.encode("hello", true);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->ids, (std::vector<uint32_t>{2, 3, 0}));
  EXPECT_EQ(with->tokens, (std::vector<std::string>{"\u2581he", "llo", "</s>"}));
  EXPECT_EQ(t.encode("hello", false)->ids, (std::vector<uint32_t>{2, 3}));
  // Unknown characters in a row become one unknown token holding their text.
  auto unk = t.encode("hello xyz", false);
  EXPECT_EQ(unk->ids, (std::vector<uint32_t>{2, 3, 4, 1}));
  EXPECT_EQ(unk->tokens.back(), "xyz");
  // Empty input still receives the template's </s>, so only id 0 remains.
  EXPECT_TRUE(t.encode("", true)->ids == std::vector<uint32_t>{0});
}

TEST(Tokenizer, DecodesSkippingSpecialTokensOnlyWhenAsked) {
  const Tokenizer t = load(small_unigram());
  // Metaspace decoding turns each ▁ into a space and drops the leading one: ▁he llo ▁ h e gives
  // "hello he", and </s> (0) is dropped because skipping is requested.
  EXPECT_EQ(*t.decode({2, 3, 4, 5, 6, 0}, true), "hello he");
  // With skipping off the special token's text is kept verbatim, directly after the text.
  EXPECT_EQ(*t.decode({2, 3, 0}, false), "hello</s>");
  // Ids outside the vocabulary are left out rather than failing.
  EXPECT_EQ(*t.decode({2, 3, 4000000000u}, true), "hello");
  EXPECT_EQ(*t.decode({}, true), "");
}

TEST(Tokenizer, LooksUpTokensAndIds) {
  Json j = small_unigram();
  // [NEW] is neither special nor in the model's nine-entry vocabulary.
  j["added_tokens"].push_back({{"id", 77}, {"content", "[NEW]"}, {"special", false}, {"normalized", false}});
  const Tokenizer t = load(j);
  EXPECT_EQ(t.token_to_id("llo"), 3u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
  // An added token outside the model takes the next free id, not the id in the file.
  EXPECT_EQ(t.token_to_id("[NEW]"), 9u);
  EXPECT_EQ(t.id_to_token(9), "[NEW]");
  EXPECT_EQ(t.id_to_token(2), "\u2581he");
  EXPECT_EQ(t.id_to_token(10), std::nullopt);
  // Nine model tokens plus the added one; id 10 lies past them, hence nullopt above.
  EXPECT_EQ(t.vocab_size(), 10u);
  // The added token is split off before the model runs: "a" alone gets its ▁ and is unknown, so it
  // shows as an <unk> holding "a", while [NEW] stays whole with no ▁ of its own.
  EXPECT_EQ(t.encode("a[NEW]", false)->tokens, (std::vector<std::string>{"\u2581", "a", "[NEW]"}));
}

// Ids of added tokens outside the vocabulary, as the reference gives them:
// after the vocabulary or after the last such id; the vocabulary's own ids
// (even the largest one possible) do not count.
TEST(Tokenizer, AddedTokensOutsideVocabularyTakeTheNextFreeIds) {
  // One case: a vocabulary, the added tokens in file order, and the ids expected for them.
  struct Case {
    Json vocab;
    std::vector<const char*> added;
    std::vector<std::pair<const char*, uint32_t>> expected;
  };
  // Case 1: z already has id 10 and keeps it, while <new> takes 4, one past the four entries, not
  // 11. Case 2: order does not change this, and <n2> follows at 5. Case 3: b holds the largest
  // uint32 id, yet <new> still gets 2. Case 4: with an empty vocabulary the added tokens start at
  // 0.
  const Case cases[] = {
      {{{"a", 0}, {"b", 1}, {"ab", 2}, {"z", 10}}, {"z", "<new>"}, {{"z", 10}, {"<new>", 4}}},
      {{{"a", 0}, {"b", 1}, {"ab", 2}, {"z", 10}}, {"<new>", "z", "<n2>"}, {{"<new>", 4}, {"z", 10}, {"<n2>", 5}}},
      {{{"a", 0}, {"b", 4294967295u}}, {"b", "<new>", "<n2>"}, {{"b", 4294967295u}, {"<new>", 2}, {"<n2>", 3}}},
      {Json::object(), {"<new>", "<n2>"}, {{"<new>", 0}, {"<n2>", 1}}},
  };
  for (const auto& c : cases) {
    Json j = {{"model", {{"type", "BPE"}, {"vocab", c.vocab}, {"merges", Json::array()}}}, {"added_tokens", Json::array()}};
    // Every added token is written with id 0; the expectations show that this id is not used for
    // tokens outside the vocabulary.
    for (const char* content : c.added) j["added_tokens"].push_back({{"id", 0}, {"content", content}, {"normalized", false}});
    const Tokenizer t = load(j);
    for (const auto& [content, id] : c.expected) {
      // Both directions are checked, so a mapping that works only one way still fails; the JSON is
      // printed on failure.
      EXPECT_EQ(t.token_to_id(content), id) << j.dump();
      EXPECT_EQ(t.id_to_token(id), std::string(content)) << j.dump();
    }
  }
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  const Tokenizer t = load(small_unigram());
  // \xC3 opens a two-byte UTF-8 sequence but '(' is not a continuation byte, so the input is
  // ill-formed and encoding must fail rather than guess.
  auto r = t.encode(std::string("he\xC3(llo"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("UTF-8"));
}

// Errors end with a 1-based line and column; for "[1, 2" the position is column 6, just past the
// last of its five characters, where input ran out.
TEST(Tokenizer, MalformedJsonGivesPositionedError) {
  struct Case {
    const char* text;
    const char* pattern;
  };
  const Case cases[] = {
      {"", " at line 1 column 1"},
      {"{", "expected string literal at line 1 column 2"},
      {"{\n  \"model\": ,\n}", "unexpected ','; expected '[', '{', or a literal at line 2 column 12"},
      {"[1, 2", " at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = Tokenizer::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error(), EndsWith(c.pattern)) << c.text;
  }
}

// Each case swaps one component for a type the loader does not accept and expects that type name,
// in backticks, in the error.
TEST(Tokenizer, RefusesUnknownComponentsByName) {
  const std::pair<const char*, const char*> cases[] = {
      {"normalizer", "BertNormalizer"}, {"pre_tokenizer", "BertPreTokenizer"}, {"model", "WordPiece"},
      {"post_processor", "RobertaProcessing"}, {"decoder", "CTC"},
  };
  for (const auto& [part, type] : cases) {
    Json j = small_unigram();
    // Only the type field is set, yet the error must name the type.
    j[part] = {{"type", type}};
    auto r = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(r.ok()) << part;
    EXPECT_THAT(r.error(), HasSubstr(std::string("`") + type + "`"));
  }
}

TEST(Tokenizer, RefusesBrokenStructure) {
  // Each case mutates one field of a working tokenizer and names a substring the load error must
  // contain: missing fields, wrong shapes, out-of-range numbers, invalid names and bad regex or
  // charsmap data.
  const std::pair<std::function<void(Json&)>, const char*> cases[] = {
      {[](Json& j) { j.erase("model"); }, "missing field `model`"},
      {[](Json& j) { j = Json::array(); }, "expected an object"},
      {[](Json& j) { j["model"]["unk_id"] = 99; }, "unk_id"},
      {[](Json& j) { j["model"]["vocab"] = Json::array(); }, "empty"},
      {[](Json& j) { j["model"]["vocab"][2] = "x"; }, "[token, score]"},
      {[](Json& j) { j["pre_tokenizer"]["replacement"] = "ab"; }, "one character"},
      {[](Json& j) { j["pre_tokenizer"]["prepend_scheme"] = "sometimes"; }, "prepend_scheme"},
      {[](Json& j) { j["post_processor"]["single"][1]["SpecialToken"]["id"] = "<s>"; }, "missing special token `<s>`"},
      {[](Json& j) { j["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(("}}}, {"content", ""}}; },
       "invalid regular expression"},
      {[](Json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "@@@@"}}; }, "base64"},
      {[](Json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}; }, "charsmap"},
      {[](Json& j) { j["truncation"] = {{"max_length", 8}}; }, "missing field `strategy`"},
      {[](Json& j) { j["truncation"] = {{"max_length", -1}, {"strategy", "LongestFirst"}, {"stride", 0}}; }, "max_length"},
      {[](Json& j) { j["truncation"] = {{"max_length", 8}, {"strategy", "Longest"}, {"stride", 0}}; }, "Longest"},
      {[](Json& j) { j["padding"] = Json::object(); }, "missing field `strategy`"},
      {[](Json& j) {
         // Fixed given as a bare string, not the {"Fixed": length} form used elsewhere, is refused
         // with an error that names the strategy.
         j["padding"] = {{"strategy", "Fixed"}, {"direction", "Right"}, {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", ""}};
       },
       "strategy"},
      {[](Json& j) {
         // A direction other than Left or Right is refused by name.
         j["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Up"}, {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", ""}};
       },
       "`Up`"},
      {[](Json& j) {
         // 4294967296 is 2^32, one more than a uint32 can hold; the same value is used for an
         // added token's id below.
         j["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Left"}, {"pad_id", 4294967296}, {"pad_type_id", 0},
                         {"pad_token", ""}};
       },
       "pad_id"},
      {[](Json& j) { j["added_tokens"] = Json::object(); }, "added_tokens"},
      {[](Json& j) { j["added_tokens"][0].erase("id"); }, "missing field `id`"},
      {[](Json& j) { j["added_tokens"][0]["id"] = -1; }, "`id`"},
      {[](Json& j) { j["added_tokens"][0]["id"] = 4294967296; }, "`id`"},
      {[](Json& j) { j["added_tokens"][1]["id"] = 1.0; }, "`id`"},
      {[](Json& j) { j["added_tokens"][1]["id"] = "1"; }, "`id`"},
  };
  // Each mutation starts from a fresh copy, so the cases cannot affect one another.
  for (const auto& [mutate, expected] : cases) {
    Json j = small_unigram();
    mutate(j);
    auto r = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(r.ok()) << expected;
    EXPECT_THAT(r.error(), HasSubstr(expected));
  }
}

TEST(Tokenizer, EndlesslyNestedSequenceIsRefused) {
  Json j = small_unigram();
  // A placeholder string is replaced textually below, so the 100000-level text reaches from_json
  // exactly as written.
  j["normalizer"] = "HERE";
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += R"({"type": "Sequence", "normalizers": [)";
  nested += R"({"type": "Lowercase"})";
  for (int i = 0; i < 100000; ++i) nested += "]}";
  std::string text = j.dump();
  // The placeholder is 6 characters including its quotes, so the whole JSON string is replaced by
  // the nested text.
  text.replace(text.find("\"HERE\""), 6, nested);
  // The load must end in an error that mentions nesting rather than fail in some other way.
  auto r = Tokenizer::from_json(text);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("nested"));
  // Moderate nesting is fine.
  Json two = {{"type", "Sequence"}, {"normalizers", Json::array({{{"type", "Sequence"}, {"normalizers", Json::array()}}})}};
  j["normalizer"] = two;
  EXPECT_TRUE(Tokenizer::from_json(j.dump()).ok());
}

// Dropout is for training; encoding stays deterministic whatever it says.
TEST(Tokenizer, BpeDropoutIsIgnored) {
  // Merges "a b" then "ab ab" take "abab" to the single token abab (3).
  const Json j = Json::parse(R"({"model": {"type": "BPE", "dropout": 0.9, "vocab": {"a": 0, "b": 1, "ab": 2, "abab": 3},
                                           "merges": ["a b", "ab ab"]}})");
  const Tokenizer t = load(j);
  // 200 runs with dropout 0.9: if any merge were ever skipped, some run would give more than one
  // id.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(t.encode("abab", false)->ids, std::vector<uint32_t>{3});
  // The dropout value is still range-checked: 1.5 is refused even though it is never used.
  EXPECT_FALSE(Tokenizer::from_json(R"({"model": {"type": "BPE", "dropout": 1.5, "vocab": {}, "merges": []}})").ok());
}

TEST(Tokenizer, BpeMergeOutsideVocabularyIsRefused) {
  // Merging a and b would produce ab, which the vocabulary lacks; the error names that missing
  // result.
  const Json j = Json::parse(R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]}})");
  auto r = Tokenizer::from_json(j.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("`ab`"));
  // A merge entry with three parts is refused with a positioned error.
  const Json bad = Json::parse(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b c"]}})");
  EXPECT_THAT(Tokenizer::from_json(bad.dump()).error(), HasSubstr("line 1"));
}

TEST(Tokenizer, NullOrMissingCharsmapMeansNoNormalizer) {
  // A null charsmap and an absent one both load, and "hello" then encodes exactly as with no
  // normalizer (2, 3, 0).
  for (const Json& normalizer : {Json{{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}},
                                 Json{{"type", "Precompiled"}}}) {
    Json j = small_unigram();
    j["normalizer"] = normalizer;
    const Tokenizer t = load(j);
    EXPECT_EQ(t.encode("hello", true)->ids, (std::vector<uint32_t>{2, 3, 0}));
  }
}

// The reference panics here (index out of range); a token shorter than the
// strip count simply becomes empty.
TEST(Tokenizer, StripDecoderLongerThanTokenGivesEmptyText) {
  Json j = small_unigram();
  // The model decoder is replaced: Fuse joins all tokens into one string, then Strip trims ▁ from
  // its ends.
  j["decoder"] = Json::parse(R"({"type": "Sequence", "decoders": [
      {"type": "Fuse"}, {"type": "Strip", "content": "\u2581", "start": 3, "stop": 5}]})");
  const Tokenizer t = load(j);
  EXPECT_EQ(*t.decode({}, true), "");
  // {4} is a single ▁, shorter than the 5 characters that may be trimmed from the end; the result
  // is empty instead of an error.
  EXPECT_EQ(*t.decode({4}, true), "");
  // {4, 5, 4} fuses to "▁h▁"; both ▁ are trimmed, leaving "h".
  EXPECT_EQ(*t.decode({4, 5, 4}, true), "h");
}

// Truncation (leaving room for the special tokens) and padding of one
// sequence; every expected value is the reference's. The template adds three
// tokens: z before the text, z z after it.
TEST(Tokenizer, TruncatesAndPadsOneSequenceAsTheReference) {
  // max_length 5 leaves 2 ids for the text after the 3 special ids: "ababab" (0 1 0 1 0 1, no
  // merges) keeps 0 1, wrapped as 10 0 1 10 10, while without special tokens all 5 ids fit. With
  // Left the last ids are kept instead, so plain gives 1 0 1 0 1.
  const Json truncation = {{"direction", "Right"}, {"max_length", 5}, {"strategy", "LongestFirst"}, {"stride", 0}};
  // Fixed 8 pads to 8 ids: "a" with special tokens is 10 0 10 10 plus four 3s. Padding never
  // shortens, so "aaaaaaaa" keeps all 11 ids. Under BatchLongest with pad_to_multiple_of 4, 9 ids
  // round up to 12 and 6 to 8.
  const Json padding = {{"strategy", {{"Fixed", 8}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                        {"pad_id", 3}, {"pad_type_id", 0}, {"pad_token", "<pad>"}};
  // Copies base and overrides the listed keys, so each case states only what differs.
  auto with = [](Json base, std::initializer_list<std::pair<const char*, Json>> changes) {
    for (const auto& [key, value] : changes) base[key] = value;
    return base;
  };
  using Ids = std::vector<uint32_t>;
  struct Case {
    Json truncation, padding;
    const char* text;
    Ids with_special, plain;
  };
  // max_length 3 leaves no room, so the text vanishes between the special ids; max_length 2 is
  // below the 3 special ids, so with special tokens the text is not cut at all, while plain output
  // is still cut to 2. In the last case the limit of 4 leaves one text id, and padding then fills
  // to 6.
  const Case cases[] = {
      {truncation, nullptr, "ababab", {10, 0, 1, 10, 10}, {0, 1, 0, 1, 0}},
      {with(truncation, {{"direction", "Left"}}), nullptr, "ababab", {10, 0, 1, 10, 10}, {1, 0, 1, 0, 1}},
      {with(truncation, {{"strategy", "OnlyFirst"}}), nullptr, "ababab", {10, 0, 1, 10, 10}, {0, 1, 0, 1, 0}},
      // No room left for the text; with less than no room there is no limit.
      {with(truncation, {{"max_length", 3}}), nullptr, "ab", {10, 10, 10}, {0, 1}},
      {with(truncation, {{"max_length", 2}}), nullptr, "aba", {10, 0, 1, 0, 10, 10}, {0, 1}},
      {with(truncation, {{"max_length", 0}, {"strategy", "OnlySecond"}}), nullptr, "ab", {10, 0, 1, 10, 10}, {}},
      {nullptr, padding, "a", {10, 0, 10, 10, 3, 3, 3, 3}, {0, 3, 3, 3, 3, 3, 3, 3}},
      {nullptr, padding, "aaaaaaaa", {10, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {nullptr, with(padding, {{"direction", "Left"}, {"pad_id", 77}}), "a", {77, 77, 77, 77, 10, 0, 10, 10},
       {77, 77, 77, 77, 77, 77, 77, 0}},
      {nullptr, with(padding, {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", 4}}), "ababab",
       {10, 0, 1, 0, 1, 0, 1, 10, 10, 3, 3, 3}, {0, 1, 0, 1, 0, 1, 3, 3}},
      {nullptr, with(padding, {{"strategy", {{"Fixed", 3}}}, {"pad_to_multiple_of", 0}}), "", {10, 10, 10}, {3, 3, 3}},
      {with(truncation, {{"max_length", 4}}), with(padding, {{"strategy", {{"Fixed", 6}}}}), "aaaaaaaa",
       {10, 0, 10, 10, 3, 3}, {0, 0, 0, 0, 3, 3}},
  };
  for (const auto& c : cases) {
    Json j = bpe_with_template();
    j["truncation"] = c.truncation;
    j["padding"] = c.padding;
    const Tokenizer t = load(j);
    // Prints this case's settings with any failure inside the loop.
    SCOPED_TRACE(j.dump());
    auto special = t.encode(c.text, true);
    auto plain = t.encode(c.text, false);
    ASSERT_TRUE(special.ok() && plain.ok());
    EXPECT_EQ(special->ids, c.with_special);
    EXPECT_EQ(plain->ids, c.plain);
    // Padding must grow tokens alongside ids, and a trailing pad id must carry pad_token as its
    // text.
    ASSERT_EQ(special->tokens.size(), special->ids.size());
    if (!c.padding.is_null() && special->ids.back() == 3) EXPECT_EQ(special->tokens.back(), "<pad>");
  }
}

// Where the reference gives up (it aborts), encoding fails.
TEST(Tokenizer, TruncationOrPaddingThatCannotBeDoneFailsTheEncoding) {
  // Each case names a substring of the expected error: OnlySecond with only one sequence, a stride
  // of 1 when max_length 4 minus 3 special ids leaves only one id of room, and a fixed length of
  // 10^12.
  const std::pair<const char*, Json> cases[] = {
      {"Second sequence not provided",
       {{"truncation", {{"direction", "Right"}, {"max_length", 5}, {"strategy", "OnlySecond"}, {"stride", 0}}}}},
      {"stride", {{"truncation", {{"direction", "Right"}, {"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 1}}}}},
      {"too long",
       {{"padding", {{"strategy", {{"Fixed", 1000000000000}}}, {"direction", "Right"}, {"pad_id", 3}, {"pad_type_id", 0},
                     {"pad_token", "<pad>"}}}}},
  };
  for (const auto& [expected, settings] : cases) {
    Json j = bpe_with_template();
    // update merges the settings into the template tokenizer, adding a truncation or padding key.
    j.update(settings);
    const Tokenizer t = load(j);
    // Loading succeeded above; only the encoding is expected to fail.
    auto r = t.encode("ababab", true);
    ASSERT_FALSE(r.ok()) << expected;
    EXPECT_THAT(r.error(), HasSubstr(expected));
  }
}

TEST(Tokenizer, TemplateNamingTheSequenceTwiceRepeatsItWhole) {
  Json j = bpe_with_template();
  auto& single = j["post_processor"]["single"];
  // A second Sequence A right after the first repeats all of "ab".
  single.insert(single.begin() + 1, Json::parse(R"({"Sequence": {"id": "A", "type_id": 0}})"));
  const Tokenizer t = load(j);
  auto e = t.encode("ab", true);
  ASSERT_TRUE(e.ok());
  // z, then a b twice, then z z.
  EXPECT_EQ(e->ids, (std::vector<uint32_t>{10, 0, 1, 0, 1, 10, 10}));
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"z", "a", "b", "a", "b", "z", "z"}));
}

// A charsmap mapping "a" to the text at `index` of `texts`: a double-array
// trie of 256 units, root at 0, the node for "a" at 1 ^ 'a', its value next to it.
std::string charsmap_for_a(uint32_t index, const std::string& texts) {
  std::vector<uint32_t> units(256, 0);
  // Units stay zero except the three set here; the trie size written first is 256 × 4 = 1024
  // bytes.
  units[0] = 1u << 10;                                 // children at offset 1
  units[1 ^ 'a'] = 'a' | (1u << 8) | (1u << 10);       // label "a", has a value, at offset 1
  units[(1 ^ 'a') ^ 1] = (1u << 31) | index;           // the value
  std::string bytes;
  // Writes v little-endian, lowest byte first.
  auto put = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  // Layout: trie byte size, then the units, then the texts that the value's index points into.
  put(static_cast<uint32_t>(units.size() * 4));
  for (uint32_t u : units) put(u);
  bytes += texts;
  // Standard base64: each group of 3 input bytes becomes 4 characters, and a last group short of 3
  // bytes is padded with '='.
  static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = 0;
    for (size_t k = 0; k < 3; ++k) n = (n << 8) | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // i + k <= size marks the characters that carry real bits: with one byte left (i = size − 1),
    // k = 0 and 1 are letters and k = 2 and 3 are '='.
    for (size_t k = 0; k < 4; ++k) out += i + k <= bytes.size() ? ALPHABET[(n >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// An entry pointing past the charsmap's texts or into a character fails the
// encoding where the reference gives up; one pointing at the very end is the
// empty text.
TEST(Tokenizer, CorruptCharsmapEntryFailsTheEncoding) {
  struct Case {
    uint32_t index;
    std::string texts;
    const char* result;  // the normalised text, or the expected error
    bool ok;
  };
  // With texts "Z\0", index 0 points at Z, so "xax" becomes "xZx"; index 2 is exactly the end,
  // giving the empty text, so the a disappears; 100 lies past the end. With "é\0", index 1 falls
  // on the second byte of the two-byte é.
  const Case cases[] = {
      {0, std::string("Z\0", 2), "xZx", true},
      {2, std::string("Z\0", 2), "xx", true},
      {100, std::string("Z\0", 2), "past the end", false},
      {1, std::string("\u00e9\0", 3), "inside a character", false},
  };
  for (const auto& c : cases) {
    // A Unigram model holding only <unk> turns the whole normalised text into one unknown token,
    // so the token list exposes that text directly.
    const Json j = {{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", charsmap_for_a(c.index, c.texts)}}},
                    {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", Json::array({Json::array({"<unk>", 0.0})})}}}};
    const Tokenizer t = load(j);
    auto r = t.encode("xax", false);
    ASSERT_EQ(r.ok(), c.ok) << c.result;
    if (c.ok) {
      EXPECT_EQ(r->tokens, std::vector<std::string>{c.result});
    } else {
      EXPECT_THAT(r.error(), HasSubstr(c.result));
      // A text without "a" never reaches the bad entry, so the same tokenizer still encodes it.
      EXPECT_TRUE(t.encode("xbx", false).ok());  // only texts that meet the entry fail
    }
  }
}

// A pattern whose search gives up (here the engine's retry limit) fails the
// whole call instead of being read as "no further match".
TEST(Tokenizer, RegexEngineFailureFailsTheCall) {
  // On a long run of a with no b, the nested alternation backtracks through very many paths; 40
  // a's exceed the engine's retry limit.
  const Json pattern = {{"Regex", "(a|aa)+b|a"}};
  const std::string text(40, 'a');
  const std::pair<const char*, Json> encoders[] = {
      {"pre_tokenizer", {{"type", "Split"}, {"pattern", pattern}, {"behavior", "Isolated"}, {"invert", false}}},
      {"normalizer", {{"type", "Replace"}, {"pattern", pattern}, {"content", "b"}}},
  };
  for (const auto& [part, value] : encoders) {
    Json j = small_unigram();
    j[part] = value;
    const Tokenizer t = load(j);
    // Short inputs still match, so the pattern itself is accepted and only the long text fails.
    EXPECT_TRUE(t.encode("ab aab", false).ok()) << part;
    auto r = t.encode(text, false);
    ASSERT_FALSE(r.ok()) << part;
    EXPECT_THAT(r.error(), HasSubstr("retry-limit-in-match")) << part;
  }
  Json j = small_unigram();
  // The 40-a token takes vocabulary id 9, after the nine entries, so decoding {9} runs the Replace
  // over it, while {6} ("e") decodes normally.
  j["model"]["vocab"].push_back({text, -1.0});
  j["decoder"] = {{"type", "Replace"}, {"pattern", pattern}, {"content", "b"}};
  const Tokenizer t = load(j);
  EXPECT_EQ(*t.decode({6}, false), "e");
  auto r = t.decode({9}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("retry-limit-in-match"));
}

TEST(Tokenizer, FromFilePassesReadErrorsOn) {
  // The process id keeps concurrent test processes from sharing one directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velmira-tok-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = Tokenizer::from_file(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  // The operating system's error text is passed through in the error message.
  EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));
  {
    // The inner scope closes the stream, so the file is complete before from_file reads it.
    std::ofstream(dir / "t.json") << small_unigram().dump();
  }
  auto ok = Tokenizer::from_file(dir / "t.json");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // Nine model entries; both added tokens are already in the vocabulary, so they add no ids.
  EXPECT_EQ(ok->vocab_size(), 9u);
  std::filesystem::remove_all(dir);
}

TEST(Tokenizer, SharedInstanceGivesSameResultsFromSeveralThreads) {
  auto shared = std::make_shared<Tokenizer>(load(small_unigram()));
  const std::vector<std::string> texts = {"hello", "hello he", "xyz hello", "", "  he  llo "};
  std::vector<std::vector<uint32_t>> expected;
  // Expected ids are computed once on this thread before the workers start comparing against them.
  for (const auto& s : texts) expected.push_back(shared->encode(s, true)->ids);
  std::vector<std::thread> threads;
  // Atomic because all four workers may increment it at the same time.
  std::atomic<int> mismatches{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          if (shared->encode(texts[i], true)->ids != expected[i]) ++mismatches;
          // Decoding the same ids twice must agree, so decode is exercised concurrently as well.
          if (*shared->decode(expected[i], true) != *shared->decode(expected[i], true)) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace velmira::tok
