// The BPE model: characters of a word merged pairwise by merge rank.
#include <fmt/format.h>

#include <queue>

#include "tokenizer/loaders.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

namespace {

struct PairHash {
  // key() packs both ids into one 64-bit value, which is mixed before the standard hash.
  size_t operator()(uint64_t k) const { return std::hash<uint64_t>{}(k * 0x9E3779B97F4A7C15ull); }
};
// With is_transparent and std::equal_to<>, vocab_.find accepts a string_view without building a
// std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

struct BpeConfig {
  std::optional<std::string> unk_token;
  std::string prefix;  // continuing_subword_prefix
  std::string suffix;  // end_of_word_suffix
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

// Turns one word into tokens. split_word maps each UTF-8 character to a vocab id, to byte tokens
// or to the unknown token. merge_all then joins neighbouring symbols by merge rank. Symbols form a
// doubly linked list inside a vector; merged-away symbols get len 0 and are skipped on output.
class Bpe final : public Model {
 public:
  Bpe(Vocab vocab, std::vector<std::pair<std::string, std::string>> merges, BpeConfig config)
      : vocab_(std::move(vocab)), config_(std::move(config)) {
    // When two tokens share an id, the reverse map keeps whichever is iterated last, and that
    // order is unspecified.
    for (const auto& [token, id] : vocab_) vocab_r_[id] = token;
    for (size_t rank = 0; rank < merges.size(); ++rank) {
      const auto& [a, b] = merges[rank];
      const uint32_t a_id = id_of(a, "merge");
      const uint32_t b_id = id_of(b, "merge");
      // The merged token is a followed by b without b's continuing prefix. With prefix "##",
      // ("un", "##able") needs "unable" in the vocabulary. A later merge of the same pair
      // overwrites the earlier rank.
      if (b.size() < config_.prefix.size() && !config_.prefix.empty())
        format_error(fmt::format("BPE: merge token `{}` is shorter than the subword prefix", b));
      const uint32_t new_id = id_of(a + b.substr(std::min(config_.prefix.size(), b.size())), "merge");
      merges_[key(a_id, b_id)] = {static_cast<uint32_t>(rank), new_id};
    }
    // A missing unk token is an error only when a word actually needs it; see split_word.
    if (config_.unk_token && !vocab_.count(*config_.unk_token)) unk_missing_ = true;
  }

  Result<std::vector<Token>> tokenize(std::string_view word) const override {
    std::vector<Token> out;
    if (word.empty()) return out;
    // With ignore_merges, a word found whole in the vocabulary is one token and merges are not
    // tried.
    if (config_.ignore_merges) {
      if (auto it = vocab_.find(word); it != vocab_.end()) {
        out.push_back({it->second, std::string(word)});
        return out;
      }
    }
    std::vector<Symbol> symbols;
    if (auto r = split_word(word, symbols); !r) return Result<std::vector<Token>>(Error{r.error()});
    merge_all(symbols);
    for (const Symbol& s : symbols) {
      // Symbols absorbed by a merge have len 0 and are dropped here.
      if (s.len != 0) out.push_back({s.id, vocab_r_.at(s.id)});
    }
    return out;
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> id_to_token(uint32_t id) const override {
    auto it = vocab_r_.find(id);
    if (it == vocab_r_.end()) return std::nullopt;
    return it->second;
  }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct Symbol {
    uint32_t id;
    int prev, next;
    size_t len;
  };
  struct Merge {
    uint32_t rank, new_id;
  };

  static uint64_t key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

  uint32_t id_of(const std::string& token, const char* what) const {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) format_error(fmt::format("BPE: {} token `{}` is not in the vocabulary", what, token));
    return it->second;
  }

  // Appends a symbol linked after the current last one; the first symbol gets prev -1.
  void add(std::vector<Symbol>& symbols, uint32_t id, size_t len) const {
    const int index = static_cast<int>(symbols.size());
    if (index > 0) symbols.back().next = index;
    symbols.push_back({id, index - 1, -1, len});
  }

  Status split_word(std::string_view w, std::vector<Symbol>& symbols) const {
    // Pending unknown piece, flushed before the next known one.
    bool have_unk = false;
    uint32_t unk_id = 0;
    size_t unk_len = 0;
    std::string s;
    // Steps one UTF-8 character at a time; decode_utf8 sets n to the character's byte length.
    for (size_t i = 0, n = 0; i < w.size(); i += n) {
      decode_utf8(w, i, n);
      s.clear();
      // The prefix goes on every character but the first, and the suffix only on the last.
      if (i > 0) s += config_.prefix;
      s.append(w.substr(i, n));
      if (i + n == w.size()) s += config_.suffix;
      if (auto it = vocab_.find(s); it != vocab_.end()) {
        if (have_unk) add(symbols, unk_id, unk_len);
        have_unk = false;
        add(symbols, it->second, n);
        continue;
      }
      // Byte tokens do not flush a pending unknown piece: it lands after them,
      // as in the reference.
      if (config_.byte_fallback && add_bytes(s, symbols)) continue;
      // Without an unk token and without usable byte tokens, the character is left out of the
      // output.
      if (config_.unk_token) {
        if (unk_missing_) return Status::failure(fmt::format("BPE: unk token `{}` is not in the vocabulary", *config_.unk_token));
        // With fuse_unk, a run of unknown characters becomes one symbol whose len covers the run.
        // Three unknown characters give one symbol of len 3, or three symbols of len 1 without it.
        if (have_unk && config_.fuse_unk) {
          unk_len += n;
        } else {
          if (have_unk) add(symbols, unk_id, unk_len);
          have_unk = true;
          unk_id = vocab_.find(*config_.unk_token)->second;
          unk_len = n;
        }
      }
    }
    if (have_unk) add(symbols, unk_id, unk_len);
    return ok_status();
  }

  // All or nothing: every byte's <0xHH> token is looked up before any is added. A two-byte
  // character gives two symbols of len 1, or none if either byte token is missing.
  bool add_bytes(std::string_view s, std::vector<Symbol>& symbols) const {
    std::vector<uint32_t> ids;
    for (char ch : s) {
      auto it = vocab_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(ch)));
      if (it == vocab_.end()) return false;
      ids.push_back(it->second);
    }
    for (uint32_t id : ids) add(symbols, id, 1);
    return true;
  }

  void merge_all(std::vector<Symbol>& symbols) const {
    // Lowest rank first, then leftmost position.
    struct Entry {
      uint32_t rank;
      size_t pos;
      uint32_t new_id;
      bool operator>(const Entry& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    // std::greater<> turns the priority queue into a min-heap, so the lowest rank, then the lowest
    // position, is popped first.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    auto lookup = [&](uint32_t a, uint32_t b) -> const Merge* {
      auto it = merges_.find(key(a, b));
      return it == merges_.end() ? nullptr : &it->second;
    };
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const Merge* m = lookup(symbols[i].id, symbols[i + 1].id)) queue.push({m->rank, i, m->new_id});
    }
    while (!queue.empty()) {
      const Entry top = queue.top();
      queue.pop();
      Symbol& cur = symbols[top.pos];
      // Skips entries whose left symbol was absorbed or has no right neighbour any more.
      if (cur.len == 0 || cur.next == -1) continue;
      const auto next_pos = static_cast<size_t>(cur.next);
      const Symbol right = symbols[next_pos];
      const Merge* m = lookup(cur.id, right.id);
      // The pair may have changed since the entry was pushed. It is merged only if its current ids
      // still produce the same new id.
      if (!m || m->new_id != top.new_id) continue;  // stale entry
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      // The absorbed symbol stays in the vector with len 0, so positions held by other queue
      // entries stay valid.
      symbols[next_pos].len = 0;
      if (right.next > -1 && static_cast<size_t>(right.next) < symbols.size()) {
        symbols[static_cast<size_t>(right.next)].prev = static_cast<int>(top.pos);
      }
      // The merged symbol forms new pairs with its left and right neighbours, and those pairs are
      // queued.
      if (cur.prev >= 0) {
        const Symbol& prev = symbols[static_cast<size_t>(cur.prev)];
        if (const Merge* pm = lookup(prev.id, cur.id)) queue.push({pm->rank, static_cast<size_t>(cur.prev), pm->new_id});
      }
      if (cur.next >= 0 && static_cast<size_t>(cur.next) < symbols.size()) {
        const Symbol& nxt = symbols[static_cast<size_t>(cur.next)];
        if (const Merge* nm = lookup(cur.id, nxt.id)) queue.push({nm->rank, top.pos, nm->new_id});
      }
    }
  }

  Vocab vocab_;
  std::unordered_map<uint32_t, std::string> vocab_r_;
  std::unordered_map<uint64_t, Merge, PairHash> merges_;
  BpeConfig config_;
  bool unk_missing_ = false;
};

std::optional<std::string> optional_string(const Json& value, const char* key) {
  const Json* v = optional_field(value, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) format_error(fmt::format("BPE: `{}` must be a string", key));
  return v->get<std::string>();
}

// Each merge is either "a b" with exactly one space or a two-string array. "#version" lines are
// skipped and not counted, so the line in an error counts merges only. "a b c" and "ab" are both
// rejected.
std::vector<std::pair<std::string, std::string>> load_merges(const Json& list) {
  if (!list.is_array()) format_error("BPE: `merges` must be an array");
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(list.size());
  size_t line = 0;
  for (const Json& item : list) {
    if (item.is_string()) {
      const std::string& text = item.get_ref<const std::string&>();
      if (text.rfind("#version", 0) == 0) continue;
      ++line;
      const size_t space = text.find(' ');
      if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
        format_error(fmt::format("BPE: merges text file invalid at line {}", line));
      merges.emplace_back(text.substr(0, space), text.substr(space + 1));
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      ++line;
      merges.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    } else {
      format_error("BPE: each merge must be \"a b\" or [a, b]");
    }
  }
  return merges;
}

}  // namespace

std::unique_ptr<Model> load_bpe(const Json& value) {
  const Json& vocab_json = field(value, "vocab", "BPE");
  if (!vocab_json.is_object()) format_error("BPE: `vocab` must be an object");
  Vocab vocab;
  vocab.reserve(vocab_json.size());
  for (const auto& [token, id] : vocab_json.items()) {
    // Ids must be unsigned and fit in 32 bits. Two tokens may share an id.
    if (!id.is_number_unsigned() || id.get<uint64_t>() > 0xFFFFFFFFull) format_error("BPE: vocab ids must be 32-bit integers");
    vocab[token] = static_cast<uint32_t>(id.get<uint64_t>());
  }
  if (const Json* d = optional_field(value, "dropout")) {
    // Dropout only matters for training; encoding here is always deterministic.
    if (!d->is_number() || d->get<double>() < 0.0 || d->get<double>() > 1.0)
      format_error("BPE: `dropout` must be a number between 0 and 1");
  }
  BpeConfig config;
  config.unk_token = optional_string(value, "unk_token");
  config.prefix = optional_string(value, "continuing_subword_prefix").value_or("");
  config.suffix = optional_string(value, "end_of_word_suffix").value_or("");
  config.fuse_unk = bool_field(value, "fuse_unk", false, "BPE");
  config.byte_fallback = bool_field(value, "byte_fallback", false, "BPE");
  config.ignore_merges = bool_field(value, "ignore_merges", false, "BPE");
  // Without a merges field the model has no merges and only splits words into known characters.
  const Json* merges = optional_field(value, "merges");
  return std::make_unique<Bpe>(std::move(vocab), merges ? load_merges(*merges) : std::vector<std::pair<std::string, std::string>>{},
                               std::move(config));
}

}  // namespace velmira::tok
