/*
 * Loads a tokenizer description from JSON text, a parsed value or a file into a TokenizerImpl that
 * owns each pipeline stage, then encodes and decodes through those stages. Loading turns parse,
 * format and stage exceptions into Result failures with readable text. Encoding checks UTF-8,
 * splits out added tokens and normalizes, pre-tokenizes, and tokenizes each remaining piece with
 * the model. It then truncates, post-processes and pads, in that order. Decoding maps ids to
 * strings, looking in the added vocabulary before the model, and joins them through the decoder or
 * with spaces.
 */
#include "tokenizer/tokenizer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/bounded_json.hpp"
#include "tokenizer/added_vocabulary.hpp"
#include "tokenizer/loaders.hpp"
#include "tokenizer/sequence_limits.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

// Filled by build: model comes from the required model field, while the other stages stay null and
// the limits stay empty when the file omits them.
struct TokenizerImpl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

namespace {

// nlohmann's "parse error at line L, column C: what" becomes "what at line L column C".
std::string parse_error_text(const std::string& message) {
  const std::string marker = "parse error at line ";
  const size_t at = message.find(marker);
  if (at != std::string::npos) {
    unsigned line = 0, column = 0;
    int used = 0;
    // %n records how many characters were consumed, so used > 0 shows the whole "L, column C: "
    // prefix matched and the rest is the message text.
    if (std::sscanf(message.c_str() + at + marker.size(), "%u, column %u: %n", &line, &column, &used) == 2 && used > 0) {
      return fmt::format("{} at line {} column {}", message.substr(at + marker.size() + static_cast<size_t>(used)), line, column);
    }
  }
  // Other messages lose everything up to the first "] " (the bracketed exception id), or stay
  // whole if there is none.
  const size_t bracket = message.find("] ");
  return bracket == std::string::npos ? message : message.substr(bracket + 2);
}

std::vector<AddedToken> load_added_tokens(const Json& root) {
  std::vector<AddedToken> out;
  const Json* list = optional_field(root, "added_tokens");
  if (!list) return out;
  if (!list->is_array()) format_error("`added_tokens` must be an array");
  for (const Json& item : *list) {
    AddedToken t;
    // The id itself is not used (ids are given as the reference gives
    // them), but one that is not a 32-bit id makes the file malformed.
    if (uint_field(item, "id", "added token") > UINT32_MAX) format_error("added token: field `id` must fit in 32 bits");
    t.content = string_field(item, "content", "added token");
    t.single_word = bool_field(item, "single_word", false, "added token");
    t.lstrip = bool_field(item, "lstrip", false, "added token");
    t.rstrip = bool_field(item, "rstrip", false, "added token");
    // Absent flags default to false, except normalized, which defaults to true.
    t.normalized = bool_field(item, "normalized", true, "added token");
    t.special = bool_field(item, "special", false, "added token");
    out.push_back(std::move(t));
  }
  return out;
}

// The model and normalizer are loaded before the added tokens because adding them needs both; a
// missing model field is a format error.
std::unique_ptr<TokenizerImpl> build(const Json& root) {
  if (!root.is_object()) format_error("tokenizer file: expected an object at the top level");
  auto impl = std::make_unique<TokenizerImpl>();
  if (const Json* v = optional_field(root, "truncation")) impl->truncation = load_truncation(*v);
  if (const Json* v = optional_field(root, "padding")) impl->padding = load_padding(*v);
  if (const Json* v = optional_field(root, "normalizer")) impl->normalizer = load_normalizer(*v);
  if (const Json* v = optional_field(root, "pre_tokenizer")) impl->pre_tokenizer = load_pre_tokenizer(*v);
  impl->model = load_model(field(root, "model", "tokenizer file"));
  if (const Json* v = optional_field(root, "post_processor")) impl->post_processor = load_post_processor(*v);
  if (const Json* v = optional_field(root, "decoder")) impl->decoder = load_decoder(*v);
  impl->added.add(load_added_tokens(root), *impl->model, impl->normalizer.get());
  return impl;
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Json> parse_tokenizer_json(std::string_view json_text) {
  try {
    return parse_bounded_json<Json>(json_text);
  } catch (const Json::parse_error& e) {
    return Result<Json>::failure(parse_error_text(e.what()));
  } catch (const std::exception& e) {
    return Result<Json>::failure(e.what());
  }
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto root = parse_tokenizer_json(json_text);
  if (!root) return Result<Tokenizer>::failure(root.error());
  return from_value(*root);
}

Result<Tokenizer> Tokenizer::from_value(const Json& root) {
  try {
    // Exceptions of any other type pass through to the caller.
    return Tokenizer(build(root));
  } catch (const FormatError& e) {
    return Result<Tokenizer>::failure(e.what());
  } catch (const StageError& e) {
    // Normalising the added tokens failed.
    return Result<Tokenizer>::failure(e.what());
  } catch (const Json::exception& e) {
    // These come from reading the already parsed value during build and get the same prefix
    // stripping as parse errors.
    return Result<Tokenizer>::failure(parse_error_text(e.what()));
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno from the failed open supplies the reason, such as "No such file or directory".
  if (!in) return Result<Tokenizer>::failure(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // Only an unrecoverable stream error counts here; an empty file goes on to the JSON parser,
  // which reports it.
  if (in.bad()) return Result<Tokenizer>::failure(fmt::format("{}: read error", path.string()));
  return from_json(text.str());
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Checking first means every later stage works on well-formed UTF-8.
  if (!is_valid_utf8(text)) return Result<Encoding>::failure("input text is not valid UTF-8");
  try {
    return encode_valid(text, add_special_tokens);
  } catch (const StageError& e) {
    return Result<Encoding>::failure(e.what());
  }
}

Result<Encoding> Tokenizer::encode_valid(std::string_view text, bool add_special_tokens) const {
  PreTokenizedString pieces(text);
  // Added tokens are found in the raw text before normalization; any split that leaves this step
  // with tokens set skips the model below.
  impl_->added.extract_and_normalize(pieces, impl_->normalizer.get());
  if (impl_->pre_tokenizer) impl_->pre_tokenizer->pre_tokenize(pieces);
  std::vector<Token> tokens;
  for (auto& split : pieces.splits()) {
    if (!split.tokens) {
      auto r = impl_->model->tokenize(split.normalized.get());
      if (!r) return Result<Encoding>::failure(r.error());
      split.tokens = std::move(*r);
    }
    for (auto& t : *split.tokens) tokens.push_back(std::move(t));
  }
  if (impl_->truncation) {
    // Room is reserved only when a post-processor will add tokens, so with add_special_tokens
    // false the whole max_length goes to text tokens.
    const size_t reserved = add_special_tokens && impl_->post_processor ? impl_->post_processor->added_tokens() : 0;
    truncate(tokens, *impl_->truncation, reserved);
  }
  // Special tokens are added after truncation, so they are never cut, and before padding, so pads
  // count them.
  if (impl_->post_processor) impl_->post_processor->process(tokens, add_special_tokens);
  if (impl_->padding) pad(tokens, *impl_->padding);
  Encoding out;
  out.ids.reserve(tokens.size());
  out.tokens.reserve(tokens.size());
  // Token values are moved out; tokens is not read afterwards.
  for (auto& t : tokens) {
    out.ids.push_back(t.id);
    out.tokens.push_back(std::move(t.value));
  }
  return out;
}

Result<std::string> Tokenizer::decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const {
  try {
    return decode_ids(ids, skip_special_tokens);
  } catch (const StageError& e) {
    return Result<std::string>::failure(e.what());
  }
}

Result<std::string> Tokenizer::decode_ids(const std::vector<uint32_t>& ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    std::optional<std::string> token;
    // An id held by both the added vocabulary and the model decodes to the added token.
    if (const std::string* added = impl_->added.id_to_token(id)) {
      token = *added;
    } else {
      token = impl_->model->id_to_token(id);
    }
    // Ids outside the vocabulary are left out, as the reference does.
    if (!token || (skip_special_tokens && impl_->added.is_special(*token))) continue;
    tokens.push_back(std::move(*token));
  }
  // Without a decoder, tokens are joined with single spaces: ["a", "b"] gives "a b".
  if (!impl_->decoder) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out += ' ';
      out += tokens[i];
    }
    return out;
  }
  // The decoder rewrites the list in place, and its pieces are then concatenated with no
  // separator.
  impl_->decoder->decode_chain(tokens);
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // As in decoding, the added vocabulary is searched before the model.
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const std::string* added = impl_->added.id_to_token(id)) return *added;
  return impl_->model->id_to_token(id);
}

// count_not_in counts only added tokens absent from the model, so a token in both is counted once.
size_t Tokenizer::vocab_size() const { return impl_->model->vocab_size() + impl_->added.count_not_in(*impl_->model); }

}  // namespace velmira::tok
