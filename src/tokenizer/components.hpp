#pragma once
// The stages a tokenizer file is made of: normalizer, pre-tokenizer, model,
// post-processor and decoder. Each is immutable after loading.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"
#include "tokenizer/normalized_string.hpp"

namespace velmira::tok {

struct Token {
  uint32_t id;
  std::string value;
};

// The input cut into pieces; a piece with tokens is finished (an added token
// or a tokenised word) and later stages leave it alone.
class PreTokenizedString {
 public:
  struct Split {
    NormalizedString normalized;
    std::optional<std::vector<Token>> tokens;
  };

  explicit PreTokenizedString(std::string_view text) { splits_.push_back({NormalizedString(text), std::nullopt}); }

  // Replaces each unfinished piece by the pieces fn returns; empty ones are dropped.
  template <typename Fn>
  void split(Fn&& fn) {
    std::vector<Split> out;
    out.reserve(splits_.size());
    for (auto& s : splits_) {
      if (s.tokens) {
        out.push_back(std::move(s));
        continue;
      }
      for (auto& piece : fn(std::move(s.normalized))) {
        if (!piece.normalized.empty()) out.push_back(std::move(piece));
      }
    }
    splits_ = std::move(out);
  }
  // Applies fn to the text of each unfinished piece.
  template <typename Fn>
  void normalize(Fn&& fn) {
    for (auto& s : splits_) {
      if (!s.tokens) fn(s.normalized);
    }
  }
  std::vector<Split>& splits() { return splits_; }

 private:
  std::vector<Split> splits_;
};

// Helper for split callbacks that only cut text.
std::vector<PreTokenizedString::Split> as_splits(std::vector<NormalizedString> pieces);

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedString& s) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(PreTokenizedString& s) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Result<std::vector<Token>> tokenize(std::string_view word) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(uint32_t id) const = 0;
  virtual size_t vocab_size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens of the single-sequence template when asked to.
  virtual void process(std::vector<Token>& tokens, bool add_special_tokens) const = 0;
  // How many tokens process adds to a single sequence when asked to.
  virtual size_t added_tokens() const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

}  // namespace velmira::tok
