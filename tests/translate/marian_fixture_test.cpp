// The synthetic decoder catches the mistakes a decoding loop can make: its
// step is the length of the decoder cache, its cached steps hand back empty
// encoder-part entries, as the real export does, and it answers a marker
// token unless fed the start token first and then each earlier choice.
#include <gtest/gtest.h>

#include "tests/translate/marian_fixtures.hpp"
#include "translate/marian.hpp"
#include "translate/onnx_tensors.hpp"

namespace velmira {
namespace {

// Loads the en-fr synthetic model and runs its encoder once on hello, world and the end token 0.
// It keeps the hidden states so that each test can drive the decoder one step at a time.
class SyntheticDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = testing::load_fixture("opus-mt-en-fr");
    ASSERT_TRUE(model_);
    ids_ = {*tok("\u2581hello"), *tok("\u2581world"), 0};
    auto input = make_i64_tensor({1, 3}, ids_);
    auto mask = make_i64_tensor({1, 3}, {1, 1, 1});
    // The session sits behind a lock, and the guard returned here is held until the run below has
    // finished.
    auto enc = model_->encoder.lock();
    auto out = run_onnx_session(*enc, {{"input_ids", input->value()}, {"attention_mask", mask->value()}});
    ASSERT_TRUE(out.ok()) << out.error();
    // Takes last_hidden_state out of the outputs so it outlives them and can be fed to every
    // decoder step.
    hidden_ = std::move(*take_output(*out, "last_hidden_state"));
  }

  std::optional<std::int64_t> tok(const char* piece) { return model_->tokenizer.token_to_id(piece); }

  // One decoder run; gives its outputs (or the runtime's error).
  Result<NamedValues> step(std::int64_t token, bool cached, const NamedTensors& dec, const NamedTensors& enc) {
    // All three source positions stay unmasked. The decoder sees one token per run, and the bool
    // tensor tells it whether past entries are being fed.
    auto mask = make_i64_tensor({1, 3}, {1, 1, 1});
    auto ids = make_i64_tensor({1, 1}, {token});
    auto use = make_bool_tensor({1}, {cached});
    std::vector<NamedInput> in = {{"encoder_attention_mask", mask->value()},
                                  {"input_ids", ids->value()},
                                  {"encoder_hidden_states", hidden_.get()},
                                  {"use_cache_branch", use->value()}};
    // Past entries follow the fixed inputs, with the decoder part first and the encoder part after
    // it.
    for (const NamedTensors* c : {&dec, &enc})
      for (const auto& e : *c) in.push_back({e.name, e.tensor.value()});
    auto d = model_->decoder.lock();
    return run_onnx_session(*d, in);
  }

  // Greedy choice over the flat logits: only a strictly higher score replaces the best so far, so
  // ties go to the lower index.
  static std::int64_t best(const NamedValues& out) {
    auto f = extract_f32(get_output(out, "logits"));
    size_t b = 0;
    for (size_t i = 1; i < f->count; ++i)
      if (f->data[i] > f->data[b]) b = i;
    return static_cast<std::int64_t>(b);
  }

  // Turns one run's present.<layer>.<part>.key/value outputs into the past_key_values inputs for
  // the next run, for the fixture's two layers. Each output is taken out of the run's outputs, so
  // the result owns it.
  static NamedTensors cache(NamedValues& out, const char* part) {
    NamedTensors c;
    for (int layer = 0; layer < 2; ++layer)
      for (const char* kind : {"key", "value"}) {
        const std::string suffix = std::to_string(layer) + "." + part + "." + kind;
        c.push_back({"past_key_values." + suffix, Tensor::adopt(std::move(*take_output(out, "present." + suffix)))});
      }
    return c;
  }

  // Zero-length past entries for one part, as a first step needs; value() expects the model's
  // shapes to build.
  NamedTensors empty(const char* part) { return empty_past_key_values(*model_, part).value(); }

  ModelPtr model_;
  std::vector<std::int64_t> ids_;
  OrtValuePtr hidden_;
};

// The first step from the start token with empty caches chooses bonjour. Feeding bonjour back with
// both returned caches then gives monde.
TEST_F(SyntheticDecoder, CatchesACacheThatIsNotFedBack) {
  const std::int64_t start = model_->config.decoder_start_token_id;
  auto first = step(start, false, empty("decoder"), empty("encoder"));
  ASSERT_TRUE(first.ok()) << first.error();
  const std::int64_t bonjour = best(*first);
  EXPECT_EQ(bonjour, *tok("\u2581bonjour"));
  NamedTensors dec = cache(*first, "decoder"), enc = cache(*first, "encoder");

  auto right = step(bonjour, true, dec, enc);
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_EQ(best(*right), *tok("\u2581monde"));

  // The step is the decoder cache's length: forgetting present.*.decoder.*
  // replays the first source token.
  auto forgot = step(start, true, empty("decoder"), enc);
  ASSERT_TRUE(forgot.ok()) << forgot.error();
  EXPECT_EQ(best(*forgot), bonjour);

  // Taking the cached step's empty present.*.encoder.* as the next input fails.
  NamedTensors stale = cache(*right, "encoder");
  auto broken = step(best(*right), true, cache(*right, "decoder"), stale);
  EXPECT_FALSE(broken.ok());
}

// Holds the first step's caches fixed and varies the token and the branch. Only the earlier
// choice, bonjour, fed on the cached branch yields monde; every other feed yields the stale
// marker.
TEST_F(SyntheticDecoder, AnswersOnlyTheTokenChosenBefore) {
  const std::int64_t start = model_->config.decoder_start_token_id;
  const std::int64_t bonjour = *tok("\u2581bonjour"), monde = *tok("\u2581monde");
  const std::int64_t stale = *tok("\u2581stale");
  auto first = step(start, false, empty("decoder"), empty("encoder"));
  ASSERT_TRUE(first.ok()) << first.error();
  NamedTensors dec = cache(*first, "decoder"), enc = cache(*first, "encoder");
  struct Case {
    const char* what;
    std::int64_t token;
    bool cached;
    std::int64_t answer;
  };
  const Case cases[] = {
      {"the previous choice", bonjour, true, monde},
      {"the start token again", start, true, stale},
      {"another token than the previous choice", monde, true, stale},
      {"the end token as the start token", 0, false, stale},
      {"a word as the start token", bonjour, false, stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cached cases reuse the first step's caches, while uncached ones start afresh with empty
    // caches, as a first step would.
    auto out = c.cached ? step(c.token, true, dec, enc) : step(c.token, false, empty("decoder"), empty("encoder"));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(best(*out), c.answer);
  }
}

}  // namespace
}  // namespace velmira
