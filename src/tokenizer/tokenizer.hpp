#pragma once
// A reader of Hugging Face "tokenizer.json" files that encodes and decodes
// exactly as the Hugging Face tokenizers library does (same ids, same text).
//
// Supported components: normalizers Precompiled, NFC, NFD, NFKC, NFKD,
// Lowercase, Strip, StripAccents, Replace, Prepend, Sequence; pre-tokenizers
// Metaspace, WhitespaceSplit, Whitespace, Split, Punctuation, Digits,
// ByteLevel, Sequence; models Unigram and BPE; post-processors
// TemplateProcessing, ByteLevel, Sequence; decoders Metaspace, ByteLevel,
// Replace, Strip, Fuse, ByteFallback, Sequence; the file's truncation and
// padding settings. Any other component type is refused at load time with an
// error naming it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace velmira::tok {

// The result of encoding one text: ids and their token strings, same length.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<std::string> tokens;
};

struct TokenizerImpl;

// Parses tokenizer.json text nested at most kJsonNestingLimit levels deep.
// Malformed JSON gives "<what> at line L column C".
Result<nlohmann::json> parse_tokenizer_json(std::string_view json_text);

// Immutable once loaded: all const members are safe to call from several
// threads at once. Movable (a moved-from tokenizer may only be assigned to or
// destroyed); share one instance through a shared_ptr.
class Tokenizer {
 public:
  // Parses tokenizer.json text. Malformed JSON gives "<what> at line L column C";
  // an unknown or unsupported component gives an error naming its type.
  // The text may nest at most kJsonNestingLimit levels deep.
  static Result<Tokenizer> from_json(std::string_view json_text);
  // Builds from a value parsed with parse_tokenizer_json.
  static Result<Tokenizer> from_value(const nlohmann::json& root);
  // Reads the file and parses it; a read failure's text is passed on unchanged.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  // Added tokens are matched in the raw text first; add_special_tokens applies
  // the file's post-processor (e.g. appending "</s>").
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // skip_special_tokens leaves out every added token marked special.
  Result<std::string> decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // Model vocabulary plus added tokens not already in it.
  size_t vocab_size() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerImpl> impl);
  // The work of encode and decode; a stage that cannot go on throws.
  Result<Encoding> encode_valid(std::string_view text, bool add_special_tokens) const;
  Result<std::string> decode_ids(const std::vector<uint32_t>& ids, bool skip_special_tokens) const;
  std::unique_ptr<TokenizerImpl> impl_;
};

}  // namespace velmira::tok
