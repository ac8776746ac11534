// Post-processors: TemplateProcessing, ByteLevel (offsets only, so ids and
// tokens pass unchanged), Sequence.
#include <fmt/format.h>

#include <map>

#include "tokenizer/loaders.hpp"

namespace velmira::tok {

namespace {

// Applies the single-sequence template. The whole input token list is copied in at each sequence
// slot, and each special token's tokens at its own slot, in template order.
class Template final : public PostProcessor {
 public:
  // Each item is the sequence itself (nullopt) or the tokens of a special token.
  explicit Template(std::vector<std::optional<std::vector<Token>>> single) : single_(std::move(single)) {}
  void process(std::vector<Token>& tokens, bool add_special_tokens) const override {
    // Without special tokens the list is left exactly as it came in.
    if (!add_special_tokens) return;
    // A template may name the sequence more than once: each copy is whole.
    const std::vector<Token> sequence = std::move(tokens);
    std::vector<Token> out;
    out.reserve(sequence.size() + 4);
    for (const auto& item : single_) {
      if (!item) {
        out.insert(out.end(), sequence.begin(), sequence.end());
      } else {
        out.insert(out.end(), item->begin(), item->end());
      }
    }
    tokens = std::move(out);
  }
  // Counts only special-token tokens, not sequence copies. For a template [CLS] A [SEP] with
  // one-token specials this gives 2.
  size_t added_tokens() const override {
    size_t n = 0;
    for (const auto& item : single_) n += item ? item->size() : 0;
    return n;
  }

 private:
  std::vector<std::optional<std::vector<Token>>> single_;
};

// Changes nothing and adds no tokens; used for the ByteLevel post-processor.
class PassThrough final : public PostProcessor {
 public:
  void process(std::vector<Token>&, bool) const override {}
  size_t added_tokens() const override { return 0; }
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  void process(std::vector<Token>& tokens, bool add_special_tokens) const override {
    // Every part gets the same add_special_tokens flag and works on the output of the part before
    // it.
    for (const auto& p : parts_) p->process(tokens, add_special_tokens);
  }
  size_t added_tokens() const override {
    size_t n = 0;
    // Sums the counts each part reports.
    for (const auto& p : parts_) n += p->added_tokens();
    return n;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Reads `special_tokens` into a map keyed by each entry's own `id` field; the object key is used
// only in error messages. A missing field gives an empty map, and a later entry with the same id
// replaces an earlier one.
std::map<std::string, std::vector<Token>> load_special_tokens(const Json& value) {
  std::map<std::string, std::vector<Token>> out;
  const Json* specials = optional_field(value, "special_tokens");
  if (!specials) return out;
  if (!specials->is_object()) format_error("TemplateProcessing: `special_tokens` must be an object");
  for (const auto& [name, entry] : specials->items()) {
    const Json& ids = field(entry, "ids", "TemplateProcessing special token");
    const Json& toks = field(entry, "tokens", "TemplateProcessing special token");
    // ids and tokens are parallel arrays: the i-th id pairs with the i-th token string.
    if (!ids.is_array() || !toks.is_array() || ids.size() != toks.size())
      format_error(fmt::format("TemplateProcessing: special token `{}` needs as many ids as tokens", name));
    std::vector<Token> list;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Ids must be unsigned and fit in 32 bits, so the narrowing cast below keeps the value.
      if (!ids[i].is_number_unsigned() || ids[i].get<uint64_t>() > 0xFFFFFFFFull || !toks[i].is_string())
        format_error(fmt::format("TemplateProcessing: bad ids or tokens for `{}`", name));
      list.push_back({static_cast<uint32_t>(ids[i].get<uint64_t>()), toks[i].get<std::string>()});
    }
    out[string_field(entry, "id", "TemplateProcessing special token")] = std::move(list);
  }
  return out;
}

// Turns a template array into slots. A Sequence piece (A or B) becomes nullopt, and a SpecialToken
// piece becomes a copy of that token's list. Any other piece, an unknown sequence id or an unknown
// special token ends in format_error.
std::vector<std::optional<std::vector<Token>>> load_template(const Json& list, const std::map<std::string, std::vector<Token>>& specials,
                                                             const char* name) {
  if (!list.is_array()) format_error(fmt::format("TemplateProcessing: `{}` must be an array", name));
  std::vector<std::optional<std::vector<Token>>> out;
  for (const Json& piece : list) {
    if (const Json* seq = optional_field(piece, "Sequence")) {
      const std::string id = string_field(*seq, "id", "TemplateProcessing");
      if (id != "A" && id != "B") format_error(fmt::format("TemplateProcessing: unknown sequence `{}`", id));
      // A single sequence fills every sequence slot with itself.
      out.emplace_back(std::nullopt);
    } else if (const Json* special = optional_field(piece, "SpecialToken")) {
      const std::string id = string_field(*special, "id", "TemplateProcessing");
      auto it = specials.find(id);
      if (it == specials.end()) format_error(fmt::format("TemplateProcessing: missing special token `{}`", id));
      out.emplace_back(it->second);
    } else {
      format_error("TemplateProcessing: each template piece must be a Sequence or a SpecialToken");
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<PostProcessor> load_post_processor(const Json& value) {
  const std::string type = type_of(value, "post_processor");
  if (type == "TemplateProcessing") {
    const auto specials = load_special_tokens(value);
    auto single = load_template(field(value, "single", "TemplateProcessing"), specials, "single");
    // The pair template is loaded only so its errors are reported; its result is not kept.
    if (const Json* pair = optional_field(value, "pair")) load_template(*pair, specials, "pair");
    return std::make_unique<Template>(std::move(single));
  }
  // ByteLevel post-processing changes neither ids nor tokens here, so it maps to PassThrough.
  if (type == "ByteLevel") return std::make_unique<PassThrough>();
  if (type == "Sequence") {
    return std::make_unique<Sequence>(load_parts<PostProcessor>(value, "processors", "Sequence post-processor", load_post_processor));
  }
  format_error(fmt::format("unsupported post-processor type `{}`", type));
}

}  // namespace velmira::tok
