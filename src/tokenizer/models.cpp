// Chooses the model by its "type".
#include <fmt/format.h>

#include "tokenizer/loaders.hpp"

namespace velmira::tok {

std::unique_ptr<Model> load_unigram(const Json& value);
std::unique_ptr<Model> load_bpe(const Json& value);

// Picks the Unigram or BPE loader by the "type" text. Any other type reaches format_error, which
// throws, so that path returns nothing.
std::unique_ptr<Model> load_model(const Json& value) {
  const std::string type = type_of(value, "model");
  if (type == "Unigram") return load_unigram(value);
  if (type == "BPE") return load_bpe(value);
  format_error(fmt::format("unsupported model type `{}`", type));
}

}  // namespace velmira::tok
