#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/model_file_checks.hpp"
#include "translate/text_files.hpp"
#include "translate/translation_model.hpp"

namespace velmira {
namespace {

using Json = nlohmann::ordered_json;

std::int64_t config_int(const Json& root, const char* key, std::int64_t fallback) {
  if (!root.is_object()) return fallback;
  const auto it = root.find(key);
  if (it == root.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : fallback;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

// Hub exports sometimes carry a "Precompiled" normalizer without its charsmap,
// which tokenizer readers cannot build; such a normalizer is dropped.
void drop_empty_precompiled_normalizer(nlohmann::json& tokenizer) {
  if (!tokenizer.is_object()) return;
  const auto norm = tokenizer.find("normalizer");
  if (norm == tokenizer.end() || !norm->is_object()) return;
  const auto type = norm->find("type");
  if (type == norm->end() || !type->is_string() || type->get<std::string>() != "Precompiled") return;
  const auto charsmap = norm->find("precompiled_charsmap");
  if (charsmap == norm->end() || charsmap->is_null()) *norm = nullptr;
}

Result<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return Error{text.error()};
  return parse_json(*text);
}

// Sizes a Marian decoder may have; a cache entry is built per layer before
// the runtime sees the model, so an absurd count must stop here. Released
// models have 6 layers, 8 or 16 heads of 64.
constexpr std::int64_t kMaxDecoderLayers = 256;
constexpr std::int64_t kMaxAttentionHeads = 1024;
constexpr std::int64_t kMaxHeadDim = 65536;

std::string check_config_sizes(const ModelConfig& c) {
  if (c.decoder_layers < 1 || c.decoder_layers > kMaxDecoderLayers)
    return fmt::format("config.json: decoder_layers {} is outside 1..{}", c.decoder_layers, kMaxDecoderLayers);
  if (c.decoder_attention_heads < 0 || c.decoder_attention_heads > kMaxAttentionHeads)
    return fmt::format("config.json: decoder_attention_heads {} is outside 0..{}", c.decoder_attention_heads,
                       kMaxAttentionHeads);
  if (c.head_dim < 0 || c.head_dim > kMaxHeadDim)
    return fmt::format("config.json: d_model gives a head size of {}, outside 0..{}", c.head_dim, kMaxHeadDim);
  return {};
}

}  // namespace

ModelConfig read_model_config(const Json& config) {
  ModelConfig c;
  c.pad_token_id = config_int(config, "pad_token_id", 65000);
  c.eos_token_id = config_int(config, "eos_token_id", 0);
  c.decoder_start_token_id = config_int(config, "decoder_start_token_id", 65000);
  c.decoder_layers = config_int(config, "decoder_layers", 6);
  c.decoder_attention_heads = config_int(config, "decoder_attention_heads", 8);
  const std::int64_t d_model = config_int(config, "d_model", 512);
  const std::int64_t heads = c.decoder_attention_heads == 0 ? 1 : c.decoder_attention_heads;
  // INT64_MIN / -1 overflows; such a configuration gives no usable cache anyway.
  c.head_dim = (d_model == std::numeric_limits<std::int64_t>::min() && heads == -1) ? 0 : d_model / heads;
  return c;
}

Result<ModelPtr> load_translation_model(const std::filesystem::path& folder, const std::string& name,
                                        const Clock& clock) {
  const auto t0 = clock.steady_now();
  auto config = read_json_file(folder / "config.json");
  if (!config) return Error{config.error()};
  const ModelConfig sizes = read_model_config(*config);
  if (std::string why = check_config_sizes(sizes); !why.empty()) return Error{why};
  auto tokenizer_text = read_text_file(folder / "tokenizer.json");
  if (!tokenizer_text) return Error{tokenizer_text.error()};
  // Parsed once, into the tokenizer's own form, and never printed again.
  auto tokenizer_json = tok::parse_tokenizer_json(*tokenizer_text);
  if (!tokenizer_json) return Error{tokenizer_json.error()};
  drop_empty_precompiled_normalizer(*tokenizer_json);
  auto tokenizer = tok::Tokenizer::from_value(*tokenizer_json);
  if (!tokenizer) return Error{tokenizer.error()};
  // ONNX Runtime trusts the protobuf's lengths; a file that is not one
  // (an error page saved under the name, a cut download) stops here.
  for (const char* file : {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx"}) {
    if (std::string why = check_model_file(folder / file, ModelFileKind::Onnx); !why.empty()) return Error{why};
  }
  auto encoder = open_onnx_session(folder / "encoder_model_int8.onnx");
  if (!encoder) return Error{encoder.error()};
  auto decoder = open_onnx_session(folder / "decoder_model_merged_int8.onnx");
  if (!decoder) return Error{decoder.error()};
  auto model = std::make_shared<const TranslationModel>(std::move(*tokenizer), std::move(*encoder),
                                                        std::move(*decoder), sizes);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - t0).count();
  log_line(fmt::format("[translate] loaded {} in {}ms", name, ms));
  return ModelPtr(std::move(model));
}

}  // namespace velmira
