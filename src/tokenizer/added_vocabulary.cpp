/*
 * Registers tokens added on top of a model and finds them in text before the model runs. add gives
 * each token an id, fills lookups in both directions plus the special and non-special lists, then
 * build_matchers fills two byte tries. One trie matches tokens on raw text and the other matches
 * after normalisation. extract_and_normalize first splits every piece with the raw trie, then
 * normalises only the remaining pieces and splits them with the normalised trie. Matched pieces
 * come out already tokenised with their single id.
 */
#include "tokenizer/added_vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "tokenizer/json_fields.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

void AddedVocabulary::add(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer) {
  for (const auto& t : tokens) {
    // Specials are collected in a first pass over the whole list. The second pass can then keep a
    // content out of others_ when it is special anywhere, even if a non-special copy comes first.
    if (t.special && !t.content.empty() && special_set_.insert(t.content).second) specials_.push_back(t);
  }
  for (const auto& t : tokens) {
    if (t.content.empty()) continue;
    // A content that already has an id keeps it, and later duplicates are skipped.
    if (by_content_.count(t.content)) continue;
    uint32_t id;
    if (auto in_model = model.token_to_id(t.content)) {
      id = *in_model;
    } else {
      // A new id follows the model's vocabulary, or the highest id given so
      // far to a token outside it; the model's own ids do not count.
      const auto model_size = static_cast<uint32_t>(model.vocab_size());
      id = model_size;
      // Example: with a 100-entry model, the first new token gets 100 and the maximum becomes 100.
      // The next gets 101 because 100 >= 100. A maximum of UINT32_MAX leaves no id and is reported
      // as a format error.
      if (max_new_id_ && (*max_new_id_ >= model_size || model_size == 0)) {
        if (*max_new_id_ == UINT32_MAX) format_error(fmt::format("added token `{}`: no id left for it", t.content));
        id = *max_new_id_ + 1;
      }
      max_new_id_ = max_new_id_ ? std::max(*max_new_id_, id) : id;
    }
    by_content_[t.content] = id;
    // Looking an id up gives the normalised text of a normalised token, as
    // the reference does (so decoding shows "mask" for "MASK" under Lowercase).
    AddedToken stored = t;
    if (t.normalized && normalizer) {
      NormalizedString n(t.content);
      normalizer->normalize(n);
      stored.content = n.get();
    }
    by_id_[id] = std::move(stored);
    // others_ keeps list order and never holds a content that is also special.
    if (!special_set_.count(t.content)) others_.push_back(t);
  }
  build_matchers(model, normalizer);
}

void AddedVocabulary::build_matchers(const Model& model, const Normalizer* normalizer) {
  // Each pattern gets the next index into m.ids. For a repeated pattern the id is still appended,
  // but the trie keeps the first pattern's index. Empty patterns are ignored.
  auto add_pattern = [](Matcher& m, const std::string& pattern, uint32_t id) {
    if (pattern.empty()) return;
    bool present = false;
    // A prefix as long as the whole pattern means the pattern is already in the trie.
    m.trie.for_each_prefix(pattern, [&](size_t len, int32_t) { present = present || len == pattern.size(); });
    // The first of two equal patterns wins.
    if (!present) m.trie.insert(pattern, static_cast<int32_t>(m.ids.size()));
    m.ids.push_back(id);
    m.empty = false;
  };
  auto add_all = [&](const std::vector<AddedToken>& list) {
    for (const auto& t : list) {
      const auto id = token_to_id(t.content);
      // The added vocabulary's own id comes first, then the model's, then 0 when neither has the
      // content.
      const uint32_t token_id = id ? *id : model.token_to_id(t.content).value_or(0);
      if (!t.normalized) {
        add_pattern(raw_, t.content, token_id);
      } else {
        NormalizedString n(t.content);
        if (normalizer) normalizer->normalize(n);
        add_pattern(normalized_, n.get(), token_id);
      }
    }
  };
  // Specials go in before the others, so a special wins over a non-special token with the same
  // pattern.
  add_all(specials_);
  add_all(others_);
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view token) const {
  auto it = by_content_.find(std::string(token));
  if (it == by_content_.end()) return std::nullopt;
  return it->second;
}

const std::string* AddedVocabulary::id_to_token(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second.content;
}

bool AddedVocabulary::is_special(std::string_view token) const { return special_set_.count(std::string(token)) > 0; }

size_t AddedVocabulary::count_not_in(const Model& model) const {
  size_t n = 0;
  for (const auto& [content, id] : by_content_) n += model.token_to_id(content) ? 0 : 1;
  return n;
}

namespace {

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  size_t n = 0;
  return is_word_char(decode_utf8(s, i, n));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t n = 0;
  return is_word_char(decode_utf8(s, 0, n));
}

// Start of the whitespace run that ends s.
size_t trailing_space_start(std::string_view s) {
  // Walks backwards one whole character at a time, so for "ab  " it returns 2 and for "ab" it
  // returns 2.
  size_t i = s.size();
  while (i > 0) {
    size_t k = i - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = 0;
    if (!is_whitespace(decode_utf8(s, k, n))) break;
    i = k;
  }
  return i;
}

// Length of the whitespace run that starts s.
size_t leading_space_len(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    if (!is_whitespace(decode_utf8(s, i, n))) break;
    i += n;
  }
  return i;
}

}  // namespace

std::vector<PreTokenizedString::Split> AddedVocabulary::split_with(NormalizedString&& s, const Matcher& m) const {
  std::vector<PreTokenizedString::Split> out;
  const std::string& text = s.get();
  // With no patterns or no text, the piece is passed on whole with no tokens.
  if (m.empty || text.empty()) {
    out.push_back({std::move(s), std::nullopt});
    return out;
  }
  size_t start_offset = 0;
  auto push_plain = [&](size_t a, size_t b) { out.push_back({s.slice(a, b), std::nullopt}); };
  size_t pos = 0;
  while (pos < text.size()) {
    // Leftmost, then longest match.
    size_t best_len = 0;
    int32_t best = -1;
    m.trie.for_each_prefix(std::string_view(text).substr(pos), [&](size_t len, int32_t v) {
      best_len = len;
      best = v;
    });
    // No pattern starts here, so the scan moves on one byte.
    if (best < 0) {
      ++pos;
      continue;
    }
    size_t start = pos, stop = pos + best_len;
    // pos moves past the match before the single_word check, so a rejected match resumes the scan
    // at its end, not at the next byte.
    pos = stop;
    const uint32_t id = m.ids[static_cast<size_t>(best)];
    const AddedToken& token = by_id_.at(id);
    if (token.single_word) {
      // Passes only when the match sits at a text edge or between non-word characters on both
      // sides.
      const bool start_space = start == 0 || !ends_with_word(std::string_view(text).substr(0, start));
      const bool stop_space = stop == text.size() || !starts_with_word(std::string_view(text).substr(stop));
      if (!start_space || !stop_space) continue;
    }
    // lstrip pulls the start back over the whitespace before the match, but never before
    // start_offset, the end of the last emitted piece. rstrip extends the stop over the whitespace
    // after it.
    if (token.lstrip) start = std::max(trailing_space_start(std::string_view(text).substr(0, start)), start_offset);
    if (token.rstrip) stop += leading_space_len(std::string_view(text).substr(stop));
    // Text between the previous match and this one is emitted as a plain piece with no tokens.
    if (start_offset < start) push_plain(start_offset, start);
    NormalizedString piece = s.slice(start, stop);
    std::string value = piece.get();
    out.push_back({std::move(piece), std::vector<Token>{{id, std::move(value)}}});
    start_offset = stop;
  }
  if (start_offset < text.size()) push_plain(start_offset, text.size());
  return out;
}

void AddedVocabulary::extract_and_normalize(PreTokenizedString& s, const Normalizer* normalizer) const {
  // Raw tokens are cut out before normalisation, so normalisation never touches them.
  s.split([&](NormalizedString&& n) { return split_with(std::move(n), raw_); });
  s.split([&](NormalizedString&& n) {
    if (normalizer) normalizer->normalize(n);
    return split_with(std::move(n), normalized_);
  });
}

}  // namespace velmira::tok
