#pragma once
// Building each stage from its tokenizer.json value. Unknown or unsupported
// types are refused with a FormatError naming them.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "tokenizer/components.hpp"
#include "tokenizer/json_fields.hpp"

namespace velmira::tok {

std::unique_ptr<Normalizer> load_normalizer(const Json& value);
std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& value);
std::unique_ptr<Model> load_model(const Json& value);
std::unique_ptr<PostProcessor> load_post_processor(const Json& value);
std::unique_ptr<Decoder> load_decoder(const Json& value);

// The parts of a Sequence component, each built by `load`.
template <typename T, typename Loader>
std::vector<std::unique_ptr<T>> load_parts(const Json& value, const char* key, std::string_view what, Loader load) {
  const NestingGuard guard(what);
  const Json& list = field(value, key, what);
  if (!list.is_array()) format_error(fmt::format("{}: `{}` must be an array", what, key));
  std::vector<std::unique_ptr<T>> parts;
  for (const Json& item : list) parts.push_back(load(item));
  return parts;
}

// Metaspace's rule for adding a replacement character in front of a piece,
// read from "prepend_scheme" or the older "add_prefix_space".
enum class MetaspaceScheme { Always, First, Never };
MetaspaceScheme load_metaspace_scheme(const Json& value);

// The pattern of Replace and Split: {"String": text} or {"Regex": pattern}.
class Regex;
std::shared_ptr<const Regex> load_pattern(const Json& value, std::string_view where);

}  // namespace velmira::tok
