// The Unigram model: the most probable segmentation by Viterbi search over
// the vocabulary's scores, unknown characters fused into one unknown token.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tokenizer/byte_trie.hpp"
#include "tokenizer/loaders.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

namespace {

// Subtracted from the lowest vocabulary score to price an unknown character, so it scores below
// every token: with a lowest score of -12.5 an unknown character costs -22.5.
constexpr double UNK_PENALTY = 10.0;

// vocab_ maps id to token and score, ids_ maps token to id, and trie_ lets viterbi find every
// vocabulary token that starts at a byte offset.
class Unigram final : public Model {
 public:
  // For a duplicated token, ids_ keeps the last id because each assignment overwrites, while
  // min_score still counts every entry.
  Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<uint32_t> unk_id, bool byte_fallback)
      : vocab_(std::move(vocab)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    double min_score = std::numeric_limits<double>::infinity();
    for (size_t id = 0; id < vocab_.size(); ++id) {
      ids_[vocab_[id].first] = static_cast<uint32_t>(id);
      min_score = std::min(min_score, vocab_[id].second);
    }
    // Built from ids_ rather than vocab_, so each distinct token enters the trie once, with the id
    // ids_ holds for it.
    for (const auto& [token, id] : ids_) trie_.insert(token, static_cast<int32_t>(id));
    unk_score_ = min_score - UNK_PENALTY;
  }

  // A piece in the vocabulary keeps its id; any other piece is an unknown run, which viterbi only
  // produces when unk_id_ is set.
  Result<std::vector<Token>> tokenize(std::string_view word) const override {
    std::vector<Token> out;
    if (word.empty()) return out;
    std::vector<std::string_view> pieces;
    if (auto r = viterbi(word, pieces); !r) return Result<std::vector<Token>>(Error{r.error()});
    for (std::string_view piece : pieces) {
      if (auto it = ids_.find(piece); it != ids_.end()) {
        out.push_back({it->second, std::string(piece)});
        continue;
      }
      // If any byte has no <0xNN> token, push_bytes rolls back and the whole piece becomes the
      // unknown token.
      if (byte_fallback_ && push_bytes(piece, out)) continue;
      out.push_back({*unk_id_, std::string(piece)});
    }
    return out;
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> id_to_token(uint32_t id) const override {
    if (id >= vocab_.size()) return std::nullopt;
    return vocab_[id].first;
  }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  // The best path ending at one byte offset: its last piece's id, its total score and where that
  // piece starts; reached tells whether any path ends there yet.
  struct Node {
    uint32_t id = 0;
    double score = 0.0;
    size_t starts_at = 0;
    bool reached = false;
  };

  // E.g. vocab a=-1, b=-1.5, ab=-3 on "ab": best[2] is first -3 via ab, then -2.5 via a and b,
  // which replaces it.
  Status viterbi(std::string_view s, std::vector<std::string_view>& pieces) const {
    std::vector<Node> best(s.size() + 1);
    best[0].reached = true;
    for (size_t start = 0; start < s.size();) {
      const double here = best[start].score;
      size_t mblen = 0;
      decode_utf8(s, start, mblen);
      bool has_single = false;
      trie_.for_each_prefix(s.substr(start), [&](size_t len, int32_t id) {
        Node& target = best[start + len];
        const double candidate = vocab_[static_cast<size_t>(id)].second + here;
        // Strictly better only: the first candidate found keeps a tie.
        if (!target.reached || candidate > target.score) {
          target = {static_cast<uint32_t>(id), candidate, start, true};
        }
        if (len == mblen) has_single = true;
      });
      // No token is exactly this character, so the unknown path is added; every character boundary
      // is therefore reached before it is read as a start.
      if (!has_single) {
        if (!unk_id_) return Status::failure("Unigram: the model has no unk_id but met an unknown character");
        Node& target = best[start + mblen];
        const double candidate = unk_score_ + here;
        if (!target.reached || candidate > target.score) target = {*unk_id_, candidate, start, true};
      }
      start += mblen;
    }
    // Walk back; consecutive unknown pieces become one.
    size_t end = s.size();
    // End offset of the unknown run collected while walking backward; a piece whose id equals
    // unk_id_, even one found in the trie, also joins the run.
    size_t unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Node& node = best[end];
      if (unk_id_ && node.id == *unk_id_) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        // Leaving a run: all its characters are pushed as one piece, ahead of the known piece
        // before it.
        if (in_unk) pieces.push_back(s.substr(end, unk_end - end));
        in_unk = false;
        pieces.push_back(s.substr(node.starts_at, end - node.starts_at));
      }
      end = node.starts_at;
    }
    if (in_unk) pieces.push_back(s.substr(0, unk_end));
    std::reverse(pieces.begin(), pieces.end());
    return ok_status();
  }

  // Byte 0xC3 becomes "<0xC3>", two upper-case hex digits; mark lets a failed lookup drop the
  // bytes already pushed.
  bool push_bytes(std::string_view piece, std::vector<Token>& out) const {
    const size_t mark = out.size();
    for (char ch : piece) {
      std::string name = fmt::format("<0x{:02X}>", static_cast<unsigned char>(ch));
      auto it = ids_.find(name);
      if (it == ids_.end()) {
        out.resize(mark);
        return false;
      }
      out.push_back({it->second, std::move(name)});
    }
    return true;
  }

  // With std::equal_to<>, lets ids_.find take a std::string_view without building a std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, double>> vocab_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  ByteTrie trie_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_;
  double unk_score_ = 0.0;
};

}  // namespace

// Positions in vocab are the ids; an empty vocabulary and an unk_id outside it are rejected, and
// byte_fallback defaults to false.
std::unique_ptr<Model> load_unigram(const Json& value) {
  const Json& list = field(value, "vocab", "Unigram");
  if (!list.is_array()) format_error("Unigram: `vocab` must be an array");
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(list.size());
  for (const Json& item : list) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number())
      format_error("Unigram: each vocab entry must be [token, score]");
    vocab.emplace_back(item[0].get<std::string>(), item[1].get<double>());
  }
  if (vocab.empty()) format_error("Unigram: the vocabulary is empty");
  std::optional<uint32_t> unk_id;
  if (const Json* u = optional_field(value, "unk_id")) {
    if (!u->is_number_unsigned()) format_error("Unigram: `unk_id` must be a non-negative integer");
    if (u->get<uint64_t>() >= vocab.size()) format_error("Unigram: `unk_id` is not in the vocabulary");
    unk_id = static_cast<uint32_t>(u->get<uint64_t>());
  }
  return std::make_unique<Unigram>(std::move(vocab), unk_id, bool_field(value, "byte_fallback", false, "Unigram"));
}

}  // namespace velmira::tok
