#include "translate/marian.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/unicode_text.hpp"

namespace velmira {
namespace {

constexpr float kRepetitionPenalty = 1.25f;
constexpr const char* kKinds[] = {"key", "value"};

Result<Tensor> ones_mask(std::int64_t n) {
  return make_i64_tensor({1, n}, std::vector<std::int64_t>(static_cast<size_t>(n), 1));
}

// Each cache entry of the next step, taken from the outputs
// "present.<layer>.<part>.<kind>" under the input names "past_key_values.…".
Result<NamedTensors> cache_from_outputs(const TranslationModel& model, NamedValues& outputs,
                                        std::string_view part) {
  NamedTensors cache;
  for (std::int64_t layer = 0; layer < model.config.decoder_layers; ++layer) {
    for (const char* kind : kKinds) {
      const std::string out = fmt::format("present.{}.{}.{}", layer, part, kind);
      auto value = take_output(outputs, out);
      if (!value) return Error{"missing " + out};
      cache.push_back({fmt::format("past_key_values.{}.{}.{}", layer, part, kind), Tensor::adopt(std::move(*value))});
    }
  }
  return cache;
}

// The scores of the last position, with the pad token masked and the
// repetition penalty applied once per generated entry. `scores` is reused
// from step to step so that its memory is not mapped afresh each time.
Status step_scores(const TranslationModel& model, const NamedValues& outputs,
                   const std::vector<std::int64_t>& generated, std::vector<float>& scores) {
  const OrtValue* logits = get_output(outputs, "logits");
  if (!logits) return Error{"decoder logits missing"};
  auto data = extract_f32(logits);
  if (!data) return Error{data.error()};
  const std::int64_t v = data->shape.empty() ? 0 : data->shape.back();
  if (v < 1 || static_cast<std::uint64_t>(v) > data->count) return Error{"bad logits shape"};
  const auto vocab = static_cast<size_t>(v);
  scores.assign(data->data + (data->count - vocab), data->data + data->count);
  const auto pad = static_cast<std::uint64_t>(model.config.pad_token_id);
  if (pad < vocab) scores[pad] = -std::numeric_limits<float>::infinity();
  for (std::int64_t token : generated) {
    const auto t = static_cast<std::uint64_t>(token);
    if (t >= vocab) continue;
    float& s = scores[t];
    s = s > 0.0f ? s / kRepetitionPenalty : s * kRepetitionPenalty;
  }
  return ok_status();
}

// The first index of the highest score (a NaN never compares greater).
size_t greedy_choice(const std::vector<float>& scores) {
  size_t best = 0;
  float best_score = scores[0];  // a NaN here is never beaten, as the rule says
  for (size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  return best;
}

Result<OrtValuePtr> run_encoder(const TranslationModel& model, const std::vector<std::int64_t>& ids,
                                MarianStats* stats) {
  auto encoder = model.encoder.lock();
  if (encoder.poisoned()) return Error{"encoder lock poisoned"};
  const auto n = static_cast<std::int64_t>(ids.size());
  auto input_ids = make_i64_tensor({1, n}, ids);
  if (!input_ids) return Error{input_ids.error()};
  auto mask = ones_mask(n);
  if (!mask) return Error{mask.error()};
  auto outputs = run_onnx_session(*encoder, {{"input_ids", input_ids->value()}, {"attention_mask", mask->value()}},
                                  stats ? &stats->encoder : nullptr);
  if (!outputs) return Error{outputs.error()};
  auto hidden = take_output(*outputs, "last_hidden_state");
  if (!hidden) return Error{"encoder output missing"};
  return std::move(*hidden);
}

Result<std::vector<std::int64_t>> decode_greedy(const TranslationModel& model, const OnnxSession& decoder,
                                                const OrtValue* hidden, std::int64_t n, MarianStats* stats) {
  auto decoder_cache = empty_past_key_values(model, "decoder");
  if (!decoder_cache) return Error{decoder_cache.error()};
  auto encoder_cache = empty_past_key_values(model, "encoder");
  if (!encoder_cache) return Error{encoder_cache.error()};

  const std::int64_t limit = std::min<std::int64_t>(2 * n, 112) + 15;
  std::vector<std::int64_t> generated;
  std::vector<float> scores;
  std::int64_t current = model.config.decoder_start_token_id;
  for (std::int64_t step = 0;; ++step) {
    auto mask = ones_mask(n);
    if (!mask) return Error{mask.error()};
    auto input_ids = make_i64_tensor({1, 1}, {current});
    if (!input_ids) return Error{input_ids.error()};
    auto use_cache = make_bool_tensor({1}, {step > 0});
    if (!use_cache) return Error{use_cache.error()};
    // The encoder output and both caches are passed by pointer, never copied.
    std::vector<NamedInput> inputs = {{"encoder_attention_mask", mask->value()},
                                      {"input_ids", input_ids->value()},
                                      {"encoder_hidden_states", hidden},
                                      {"use_cache_branch", use_cache->value()}};
    for (const NamedTensors* cache : {&*decoder_cache, &*encoder_cache})
      for (const auto& entry : *cache) inputs.push_back({entry.name, entry.tensor.value()});
    auto outputs = run_onnx_session(decoder, inputs, stats ? &stats->decoder : nullptr);
    if (!outputs) return Error{outputs.error()};

    if (auto scored = step_scores(model, *outputs, generated, scores); !scored) return Error{scored.error()};
    const auto chosen = static_cast<std::uint64_t>(greedy_choice(scores));
    if (chosen == static_cast<std::uint64_t>(model.config.eos_token_id)) break;
    generated.push_back(static_cast<std::int64_t>(chosen));
    current = static_cast<std::int64_t>(chosen);

    auto next_decoder_cache = cache_from_outputs(model, *outputs, "decoder");
    if (!next_decoder_cache) return Error{next_decoder_cache.error()};
    if (step == 0) {
      auto first_encoder_cache = cache_from_outputs(model, *outputs, "encoder");
      if (!first_encoder_cache) return Error{first_encoder_cache.error()};
      encoder_cache = std::move(first_encoder_cache);
    }
    decoder_cache = std::move(next_decoder_cache);
    if (step == limit) break;
  }
  return generated;
}

}  // namespace

Result<NamedTensors> empty_past_key_values(const TranslationModel& model, std::string_view part) {
  NamedTensors cache;
  const std::vector<std::int64_t> shape = {1, model.config.decoder_attention_heads, 0, model.config.head_dim};
  for (std::int64_t layer = 0; layer < model.config.decoder_layers; ++layer) {
    for (const char* kind : kKinds) {
      auto t = make_f32_tensor(shape, {});
      if (!t) return Error{t.error()};
      cache.push_back({fmt::format("past_key_values.{}.{}.{}", layer, part, kind), std::move(*t)});
    }
  }
  return cache;
}

Result<std::string> marian_translate(const TranslationModel& model, std::string_view text, MarianStats* stats) {
  auto encoding = model.tokenizer.encode(text, true);
  if (!encoding) return Error{encoding.error()};
  if (encoding->ids.empty()) return std::string();
  const std::vector<std::int64_t> ids(encoding->ids.begin(), encoding->ids.end());

  auto hidden = run_encoder(model, ids, stats);
  if (!hidden) return Error{hidden.error()};

  auto decoder = model.decoder.lock();
  if (decoder.poisoned()) return Error{"decoder lock poisoned"};
  auto generated = decode_greedy(model, *decoder, hidden->get(), static_cast<std::int64_t>(ids.size()), stats);
  if (!generated) return Error{generated.error()};
  std::vector<std::uint32_t> out_ids;
  out_ids.reserve(generated->size());
  for (std::int64_t id : *generated) out_ids.push_back(static_cast<std::uint32_t>(id));
  auto decoded = model.tokenizer.decode(out_ids, true);
  if (!decoded) return Error{decoded.error()};
  return std::string(trim_white_space(*decoded));
}

}  // namespace velmira
