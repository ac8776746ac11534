/*
 * Translates text with an ONNX-exported encoder-decoder: marian_translate tokenizes, runs the
 * encoder once under its own lock, then decodes greedily under the decoder lock, feeding each
 * step's key/value cache into the next, and finally detokenizes and trims. The decoder's input
 * order is built once per model into model.decoder_layout and must match the order in which
 * empty_past_key_values and take_cache fill the caches. Each step picks the highest-scoring token
 * after masking the pad token and penalizing repeats, with SSE2 loops when available.
 */
#include "translate/marian.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "platform/unicode_text.hpp"

namespace velmira {
namespace {

constexpr float kRepetitionPenalty = 1.25f;
// Key before value, the order shared by the decoder's input names, its present outputs and the
// empty caches.
constexpr const char* kKinds[] = {"key", "value"};
constexpr size_t kFixedInputs = 4;  // mask, input_ids, hidden states, use_cache_branch

// All ones, since the single sequence has no padding.
Result<Tensor> ones_mask(std::int64_t n) {
  return make_i64_tensor({1, n}, std::vector<std::int64_t>(static_cast<size_t>(n), 1));
}

// npos when the decoder has no output of that name; take_cache and decode_greedy turn that into an
// error.
size_t output_index(const OnnxSession& session, std::string_view name) {
  const auto& names = session.output_names();
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? std::string::npos : static_cast<size_t>(it - names.begin());
}

// Inputs are the four fixed ones, then every decoder-part layer's key and value, then every
// encoder-part layer's; with 2 layers that is 4 + 4 + 4 = 12 names.
DecoderLayout make_decoder_layout(const TranslationModel& model, const OnnxSession& decoder) {
  DecoderLayout layout;
  layout.input_names = {"encoder_attention_mask", "input_ids", "encoder_hidden_states", "use_cache_branch"};
  for (const char* part : {"decoder", "encoder"}) {
    auto& present = std::string_view(part) == "decoder" ? layout.present_decoder : layout.present_encoder;
    auto& at = std::string_view(part) == "decoder" ? layout.present_decoder_at : layout.present_encoder_at;
    for (std::int64_t layer = 0; layer < model.config.decoder_layers; ++layer) {
      for (const char* kind : kKinds) {
        layout.input_names.push_back(fmt::format("past_key_values.{}.{}.{}", layer, part, kind));
        present.push_back(fmt::format("present.{}.{}.{}", layer, part, kind));
        at.push_back(output_index(decoder, present.back()));
      }
    }
  }
  // Filled only after the last push_back, since growing input_names could move the strings these
  // pointers refer to.
  for (const auto& name : layout.input_names) layout.input_name_ptrs.push_back(name.c_str());
  layout.logits_at = output_index(decoder, "logits");
  return layout;
}

// The next step's cache of one part, moved out of the run's outputs; fails
// with "missing <name>" for the first entry the decoder did not give.
Status take_cache(std::vector<OrtValuePtr>& outputs, const std::vector<std::string>& names,
                  const std::vector<size_t>& at, std::vector<Tensor>& cache) {
  // Built apart and moved in only on success, so a missing entry leaves cache as it was.
  std::vector<Tensor> next;
  next.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (at[i] == std::string::npos || !outputs[at[i]]) return Error{"missing " + names[i]};
    next.push_back(Tensor::adopt(std::move(outputs[at[i]])));
  }
  cache = std::move(next);
  return ok_status();
}

std::vector<Tensor> tensors_of(NamedTensors named) {
  std::vector<Tensor> out;
  out.reserve(named.size());
  for (auto& entry : named) out.push_back(std::move(entry.tensor));
  return out;
}

// The scores of the last position, in the run's own output buffer, with the
// pad token masked and the repetition penalty applied once per generated
// entry.
Result<std::span<const float>> step_scores(const TranslationModel& model, OrtValue* logits,
                                           const std::vector<std::int64_t>& generated) {
  if (!logits) return Error{"decoder logits missing"};
  auto data = extract_f32_mutable(logits);
  if (!data) return Error{data.error()};
  const std::int64_t v = data->shape.empty() ? 0 : data->shape.back();
  if (v < 1 || static_cast<std::uint64_t>(v) > data->count) return Error{"bad logits shape"};
  const auto vocab = static_cast<size_t>(v);
  // The last position's scores are the final vocab floats of the buffer: shape [1, 3, V] holds 3V
  // floats, and they start at 2V.
  float* scores = data->data + (data->count - vocab);
  // Cast to unsigned so a negative id wraps to a huge value and fails the bound check instead of
  // indexing.
  const auto pad = static_cast<std::uint64_t>(model.config.pad_token_id);
  if (pad < vocab) scores[pad] = -std::numeric_limits<float>::infinity();
  for (std::int64_t token : generated) {
    const auto t = static_cast<std::uint64_t>(token);
    if (t >= vocab) continue;
    float& s = scores[t];
    // A token generated twice is penalized twice: 2.5 becomes 2.0, then 1.6.
    s = s > 0.0f ? s / kRepetitionPenalty : s * kRepetitionPenalty;
  }
  return std::span<const float>(scores, vocab);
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

// Runs with the decoder's lock held by the caller.
Result<std::vector<std::int64_t>> decode_greedy(const TranslationModel& model, const OnnxSession& decoder,
                                                const OrtValue* hidden, std::int64_t n, MarianStats* stats) {
  // Step 0 gets caches of sequence length zero.
  auto empty_decoder = empty_past_key_values(model, "decoder");
  if (!empty_decoder) return Error{empty_decoder.error()};
  auto empty_encoder = empty_past_key_values(model, "encoder");
  if (!empty_encoder) return Error{empty_encoder.error()};
  std::vector<Tensor> decoder_cache = tensors_of(std::move(*empty_decoder));
  std::vector<Tensor> encoder_cache = tensors_of(std::move(*empty_encoder));
  // Built on the first decode and reused; the decoder lock held by the caller keeps two calls from
  // building it at once.
  if (!model.decoder_layout) model.decoder_layout = make_decoder_layout(model, decoder);
  const DecoderLayout& layout = *model.decoder_layout;

  // Step cap from the source length n: n = 10 gives min(20, 112) + 15 = 35 and n = 100 gives 127;
  // steps 0 to limit allow up to limit + 1 tokens.
  const std::int64_t limit = std::min<std::int64_t>(2 * n, 112) + 15;
  std::vector<std::int64_t> generated;
  std::vector<const OrtValue*> values(layout.input_names.size());
  std::int64_t current = model.config.decoder_start_token_id;
  for (std::int64_t step = 0;; ++step) {
    auto mask = ones_mask(n);
    if (!mask) return Error{mask.error()};
    auto input_ids = make_i64_tensor({1, 1}, {current});
    if (!input_ids) return Error{input_ids.error()};
    // False on step 0, where the caches are empty, then true.
    auto use_cache = make_bool_tensor({1}, {step > 0});
    if (!use_cache) return Error{use_cache.error()};
    // The encoder output and both caches are passed by pointer, never copied.
    values[0] = mask->value();
    values[1] = input_ids->value();
    values[2] = hidden;
    values[3] = use_cache->value();
    size_t slot = kFixedInputs;
    // Decoder part then encoder part, each in layer and key/value order, as layout.input_names
    // lists them.
    for (const std::vector<Tensor>* cache : {&decoder_cache, &encoder_cache})
      for (const Tensor& t : *cache) values[slot++] = t.value();
    auto outputs = run_onnx_session(decoder, layout.input_name_ptrs.data(), values.data(), values.size(),
                                    stats ? &stats->decoder : nullptr);
    if (!outputs) return Error{outputs.error()};

    OrtValue* logits = layout.logits_at == std::string::npos ? nullptr : (*outputs)[layout.logits_at].get();
    auto scores = step_scores(model, logits, generated);
    if (!scores) return Error{scores.error()};
    const auto chosen = static_cast<std::uint64_t>(greedy_choice(*scores));
    // The end token stops decoding and is never added to the result.
    if (chosen == static_cast<std::uint64_t>(model.config.eos_token_id)) break;
    generated.push_back(static_cast<std::int64_t>(chosen));
    current = static_cast<std::int64_t>(chosen);

    if (auto taken = take_cache(*outputs, layout.present_decoder, layout.present_decoder_at, decoder_cache); !taken)
      return Error{taken.error()};
    // The encoder-part cache is taken only from the first run and passed unchanged to every later
    // step.
    if (step == 0) {
      if (auto taken = take_cache(*outputs, layout.present_encoder, layout.present_encoder_at, encoder_cache);
          !taken)
        return Error{taken.error()};
    }
    if (step == limit) break;
  }
  return generated;
}

#if defined(__SSE2__)
// The highest of the scores that are numbers, starting from `best` (not a
// NaN): maxps gives its second operand when the first is a NaN.
float highest_number(const float* p, size_t n, float best) {
  // Four accumulators over 16 floats per pass; a NaN loaded as the first operand leaves the
  // accumulator as it was.
  __m128 m0 = _mm_set1_ps(best), m1 = m0, m2 = m0, m3 = m0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_loadu_ps(p + i), m0);
    m1 = _mm_max_ps(_mm_loadu_ps(p + i + 4), m1);
    m2 = _mm_max_ps(_mm_loadu_ps(p + i + 8), m2);
    m3 = _mm_max_ps(_mm_loadu_ps(p + i + 12), m3);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
  for (float lane : lanes) best = lane > best ? lane : best;
  // Tail past the last full block; a NaN fails the comparison and is skipped.
  for (; i < n; ++i) best = p[i] > best ? p[i] : best;
  return best;
}

// The first index whose score equals `value` (not a NaN); n when none does.
size_t first_equal(const float* p, size_t n, float value) {
  const __m128 v = _mm_set1_ps(value);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128 e0 = _mm_cmpeq_ps(_mm_loadu_ps(p + i), v), e1 = _mm_cmpeq_ps(_mm_loadu_ps(p + i + 4), v);
    const __m128 e2 = _mm_cmpeq_ps(_mm_loadu_ps(p + i + 8), v), e3 = _mm_cmpeq_ps(_mm_loadu_ps(p + i + 12), v);
    // Blocks with no equal lane are skipped after one mask test.
    if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(e0, e1), _mm_or_ps(e2, e3))) == 0) continue;
    // Lane j of e_k sets bit 4k + j, so the lowest set bit is the first match: a hit in lane 2 of
    // e1 gives bit 6 and index i + 6.
    const unsigned hits = static_cast<unsigned>(_mm_movemask_ps(e0)) |
                          static_cast<unsigned>(_mm_movemask_ps(e1)) << 4 |
                          static_cast<unsigned>(_mm_movemask_ps(e2)) << 8 |
                          static_cast<unsigned>(_mm_movemask_ps(e3)) << 12;
    return i + static_cast<size_t>(__builtin_ctz(hits));
  }
  for (; i < n; ++i)
    if (p[i] == value) return i;
  return n;
}
#else
// Scalar versions with the same results, used without SSE2.
float highest_number(const float* p, size_t n, float best) {
  for (size_t i = 0; i < n; ++i) best = p[i] > best ? p[i] : best;
  return best;
}

size_t first_equal(const float* p, size_t n, float value) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] == value) return i;
  return n;
}
#endif

}  // namespace

// E.g. [1, 3, NaN, 3]: the highest number is 3 and its first index is 1.
size_t greedy_choice(std::span<const float> scores) {
  if (scores.empty()) return 0;
  // Index 0 starts as the best and only a strictly greater score replaces
  // it, so a NaN there is never beaten, NaNs elsewhere never win, and the
  // lowest index of the highest score wins a tie. Two passes give the same:
  // the highest number, then the first index holding it.
  const float first = scores[0];
  if (std::isnan(first)) return 0;
  const float best = highest_number(scores.data(), scores.size(), first);
  const size_t at = first_equal(scores.data(), scores.size(), best);
  return at == scores.size() ? 0 : at;
}

// Two tensors per layer, key then value, of shape [1, heads, 0, head_dim]: no cached positions and
// no data.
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
  // Input that tokenizes to nothing translates to empty text without running either model.
  if (encoding->ids.empty()) return std::string();
  const std::vector<std::int64_t> ids(encoding->ids.begin(), encoding->ids.end());

  // The encoder's lock is released when run_encoder returns, so it is never held together with the
  // decoder's.
  auto hidden = run_encoder(model, ids, stats);
  if (!hidden) return Error{hidden.error()};

  auto decoder = model.decoder.lock();
  if (decoder.poisoned()) return Error{"decoder lock poisoned"};
  auto generated = decode_greedy(model, *decoder, hidden->get(), static_cast<std::int64_t>(ids.size()), stats);
  if (!generated) return Error{generated.error()};
  std::vector<std::uint32_t> out_ids;
  out_ids.reserve(generated->size());
  // The tokenizer's decode takes 32-bit ids; generated ids are indexes below the vocabulary size.
  for (std::int64_t id : *generated) out_ids.push_back(static_cast<std::uint32_t>(id));
  auto decoded = model.tokenizer.decode(out_ids, true);
  if (!decoded) return Error{decoded.error()};
  return std::string(trim_white_space(*decoded));
}

}  // namespace velmira
