#pragma once
// One loaded translation model: the contents of one "opus-mt-<src>-<tgt>"
// folder. Built once by load_translation_model and never changed afterwards;
// shared by reference counting between the model cache and every running hop.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "tokenizer/tokenizer.hpp"
#include "translate/onnx_session.hpp"

namespace velmira {

// The numbers taken from "config.json".
struct ModelConfig {
  std::int64_t pad_token_id = 65000;
  std::int64_t eos_token_id = 0;
  std::int64_t decoder_start_token_id = 65000;
  std::int64_t decoder_layers = 6;
  std::int64_t decoder_attention_heads = 8;
  std::int64_t head_dim = 64;  // d_model / heads, a head count of 0 counting as 1
};

// Reads the configuration values: a key of an object root with an integer
// value that fits a signed 64-bit integer is taken; anything else (missing,
// a float such as 8.0, text, boolean, null, too large, or a root that is not
// an object) gives the default.
ModelConfig read_model_config(const nlohmann::ordered_json& config);

// Where the decoder's inputs and outputs are, laid out by the first
// decoding of a model so that later steps and calls build no names.
struct DecoderLayout {
  // In feed order: "encoder_attention_mask", "input_ids",
  // "encoder_hidden_states", "use_cache_branch", then the decoder-part and
  // the encoder-part cache entries (layer by layer, key then value).
  std::vector<std::string> input_names;
  std::vector<const char*> input_name_ptrs;
  // "present.<layer>.<part>.<kind>" for each cache entry, in the same order
  // as the inputs, and its place among the session's outputs (npos: none).
  std::vector<std::string> present_decoder, present_encoder;
  std::vector<size_t> present_decoder_at, present_encoder_at;
  size_t logits_at = std::string::npos;
};

struct TranslationModel {
  tok::Tokenizer tokenizer;
  // Each session behind its own lock. A holder that leaves through an
  // exception marks the lock poisoned for the life of the model.
  mutable Guarded<OnnxSession> encoder;
  mutable Guarded<OnnxSession> decoder;
  ModelConfig config;
  // Built once, by the first decoding, under the decoder's lock.
  mutable std::optional<DecoderLayout> decoder_layout;

  TranslationModel(tok::Tokenizer t, OnnxSession enc, OnnxSession dec, ModelConfig c)
      : tokenizer(std::move(t)), encoder(std::move(enc)), decoder(std::move(dec)), config(c) {}
};

using ModelPtr = std::shared_ptr<const TranslationModel>;

// Loads the four files of `folder` in this order: config.json, tokenizer.json
// (a "Precompiled" normalizer without a charsmap is dropped first), the
// encoder session, the decoder session. Logs "[translate] loaded <name> in
// <ms>ms". Errors: the I/O error's text, the JSON reader's "<what> at line L
// column C", the tokenizer's or ONNX Runtime's message, unchanged. Before
// anything is allocated by them, the JSON files must be regular files nested
// at most kJsonNestingLimit deep, the decoder sizes in config.json must be
// plausible and the ONNX files must pass check_model_file.
Result<ModelPtr> load_translation_model(const std::filesystem::path& folder, const std::string& name,
                                        const Clock& clock = real_clock());

}  // namespace velmira
