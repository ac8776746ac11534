#pragma once
// Translation of one text with one loaded Marian model: tokenise, one encoder
// run, greedy decoding with the key/value cache and a repetition penalty,
// detokenise. Runs on the calling thread; the model's two session locks let
// several callers share it (one may encode while another decodes).
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "translate/onnx_tensors.hpp"
#include "translate/translation_model.hpp"

namespace velmira {

// What one call did, for diagnostics and benchmarks.
struct MarianStats {
  RunStats encoder;
  RunStats decoder;
};

// The translation of `text` (tokenised as given, special tokens added), with
// surrounding white space removed. An encoding without ids gives the empty
// text without taking a lock. At most min(2n, 112) + 16 decoder runs for n
// input ids. Errors: the tokenizer's or ONNX Runtime's message, "encoder lock
// poisoned", "decoder lock poisoned", "encoder output missing", "decoder
// logits missing", "bad logits shape", "missing <output name>". No partial
// text is returned on failure.
Result<std::string> marian_translate(const TranslationModel& model, std::string_view text,
                                     MarianStats* stats = nullptr);

// The greedy choice over one step's scores: index 0 starts as the best and a
// later index replaces it only when its score is strictly greater, so the
// lowest index wins a tie, a NaN never wins, and a NaN at index 0 is never
// beaten. Works on the scores where they lie. 0 for no scores.
size_t greedy_choice(std::span<const float> scores);

// The empty cache of one part ("decoder" or "encoder"): for each layer, key
// then value, "past_key_values.<layer>.<part>.<key|value>" with a float
// tensor of shape [1, heads, 0, head_dim].
Result<NamedTensors> empty_past_key_values(const TranslationModel& model, std::string_view part);

}  // namespace velmira
