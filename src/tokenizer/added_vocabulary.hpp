#pragma once
// Tokens added on top of the model (special or not). They are found in the
// text before the model sees it: tokens with normalized=false in the raw
// text, the others in the normalised text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizer/byte_trie.hpp"
#include "tokenizer/components.hpp"

namespace velmira::tok {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class AddedVocabulary {
 public:
  // Adds tokens in file order; ids come from the model's vocabulary or follow
  // it, as the reference assigns them (the ids written in the file are not used).
  void add(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  // Cuts each piece around added tokens, normalising the rest in between.
  void extract_and_normalize(PreTokenizedString& s, const Normalizer* normalizer) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(uint32_t id) const;
  // Whether a token text is the content of a special token as written in the file.
  bool is_special(std::string_view token) const;
  size_t count_not_in(const Model& model) const;

 private:
  struct Matcher {
    ByteTrie trie;
    std::vector<uint32_t> ids;  // pattern index -> token id
    bool empty = true;
  };
  std::vector<PreTokenizedString::Split> split_with(NormalizedString&& s, const Matcher& m) const;
  void build_matchers(const Model& model, const Normalizer* normalizer);

  std::unordered_map<std::string, uint32_t> by_content_;
  std::unordered_map<uint32_t, AddedToken> by_id_;
  std::unordered_set<std::string> special_set_;
  std::vector<AddedToken> specials_;  // every special token, first occurrence order
  std::vector<AddedToken> others_;    // the non-special ones
  Matcher raw_, normalized_;
  std::optional<uint32_t> max_new_id_;  // highest id given to a token outside the model
};

}  // namespace velmira::tok
