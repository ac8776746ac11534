// Pre-tokenizers: Metaspace, WhitespaceSplit, Whitespace, Split,
// Punctuation, Digits, ByteLevel, Sequence.
#include <fmt/format.h>

#include "tokenizer/byte_level_alphabet.hpp"
#include "tokenizer/loaders.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

// Wraps each piece as a split with no tokens attached yet; the pieces are moved in.
std::vector<PreTokenizedString::Split> as_splits(std::vector<NormalizedString> pieces) {
  std::vector<PreTokenizedString::Split> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) out.push_back({std::move(p), std::nullopt});
  return out;
}

namespace {

// Splits every piece with matches computed from its text.
template <typename MatchFn>
void split_each(PreTokenizedString& s, SplitBehavior behavior, MatchFn&& matches) {
  // Every current piece is replaced by the pieces n.split makes from the matches and the behavior.
  s.split([&](NormalizedString&& n) { return as_splits(n.split(matches(n.get()), behavior)); });
}

// Works on each piece in turn. Spaces become the replacement string, and the replacement is
// prepended when the piece lacks it and the scheme asks: Always for every piece, First only for
// the piece whose original_start is 0. If split_ is set, the piece is then cut so each replacement
// starts a new part. With replacement '_', "a b" becomes "_a_b" and then "_a" and "_b".
class Metaspace final : public PreTokenizer {
 public:
  using Scheme = MetaspaceScheme;
  Metaspace(char32_t replacement, Scheme scheme, bool split) : replacement_(replacement), scheme_(scheme), split_(split) {
    // str_rep_ holds the replacement as UTF-8 so it can be compared and prepended as bytes.
    append_utf8(str_rep_, replacement);
  }
  void pre_tokenize(PreTokenizedString& s) const override {
    s.split([&](NormalizedString&& n) {
      n.replace(find_char_matches(n.get(), [](char32_t c) { return c == ' '; }), str_rep_);
      const bool starts = n.get().compare(0, str_rep_.size(), str_rep_) == 0;
      if (!starts && (scheme_ == Scheme::Always || (scheme_ == Scheme::First && n.original_start() == 0))) {
        n.prepend(str_rep_);
      }
      if (!split_) return as_splits({std::move(n)});
      const char32_t r = replacement_;
      return as_splits(n.split(find_char_matches(n.get(), [r](char32_t c) { return c == r; }), SplitBehavior::MergedWithNext));
    });
  }

 private:
  char32_t replacement_;
  std::string str_rep_;
  Scheme scheme_;
  bool split_;
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& s) const override {
    // Each whitespace character is removed, and the runs of other characters between them become
    // pieces. find_char_matches emits no empty gap spans between consecutive whitespace
    // characters.
    split_each(s, SplitBehavior::Removed, [](std::string_view t) { return find_char_matches(t, is_whitespace); });
  }
};

// Keeps runs of word characters and runs of other non-space characters.
class Whitespace final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& s) const override {
    split_each(s, SplitBehavior::Removed, [](std::string_view t) {
      Matches out;
      if (t.empty()) {
        out.push_back({{0, 0}, false});
        return out;
      }
      // Characters are classed as word, whitespace or other; a span closes whenever the class
      // changes.
      enum Kind { Space, Word, Other };
      size_t start = 0;
      // Starting as Space means text that begins with a non-space opens its first span without
      // pushing anything, since i equals start.
      Kind current = Space;
      // The loop runs one step past the end, with n forced to 1, so the last run is flushed and
      // the loop then exits.
      for (size_t i = 0, n = 0; i <= t.size(); i += n) {
        Kind k = Space;
        n = 1;
        if (i < t.size()) {
          const char32_t c = decode_utf8(t, i, n);
          k = is_word_char(c) ? Word : is_whitespace(c) ? Space : Other;
        }
        // Whitespace never merges: each whitespace character is its own span, flagged as matched
        // so Removed drops it. For "ab, c" the spans are [0,2) word, [2,3) other, [3,4) space and
        // [4,5) word, giving the pieces "ab", "," and "c".
        if (i == t.size() || k != current || (k == Space && current == Space)) {
          if (i > start) out.push_back({{start, i}, current == Space});
          start = i;
          current = k;
        }
      }
      return out;
    });
  }
};

class SplitPattern final : public PreTokenizer {
 public:
  SplitPattern(std::shared_ptr<const Regex> pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(PreTokenizedString& s) const override {
    split_each(s, behavior_, [&](std::string_view t) {
      Matches m = pattern_->find_matches(t);
      // With invert_, the pattern marks what to keep, and the gaps become the matches handed to
      // the behavior.
      return invert_ ? invert(std::move(m)) : m;
    });
  }

 private:
  std::shared_ptr<const Regex> pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(SplitBehavior behavior) : behavior_(behavior) {}
  void pre_tokenize(PreTokenizedString& s) const override {
    split_each(s, behavior_, [](std::string_view t) { return find_char_matches(t, is_punctuation); });
  }

 private:
  SplitBehavior behavior_;
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  void pre_tokenize(PreTokenizedString& s) const override {
    // individual_digits isolates each digit; otherwise Contiguous merges adjacent digits into one
    // piece.
    split_each(s, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous,
               [](std::string_view t) { return find_char_matches(t, is_numeric); });
  }

 private:
  bool individual_;
};

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex, std::shared_ptr<const Regex> re)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex), re_(std::move(re)) {}
  void pre_tokenize(PreTokenizedString& s) const override {
    s.split([&](NormalizedString&& n) {
      // The prefix space is checked per piece, so every piece not already starting with a space
      // gains one.
      if (add_prefix_space_ && n.get().compare(0, 1, " ") != 0) n.prepend(" ");
      if (!use_regex_) return as_splits({std::move(n)});
      // Each regex match becomes its own piece, and the gaps between matches stay as pieces too.
      return as_splits(n.split(re_->find_matches(n.get()), SplitBehavior::Isolated));
    });
    const auto& table = byte_to_char();
    s.normalize([&](NormalizedString& n) {
      const std::string& text = n.get();
      std::vector<char32_t> chars;
      std::vector<int> changes;
      chars.reserve(text.size());
      changes.reserve(text.size());
      // Every byte of each UTF-8 character is mapped through the byte table. The first byte's
      // character gets change 0 and each further one +1, so a two-byte character yields two
      // characters with changes 0, 1.
      for (size_t i = 0, len = 0; i < text.size(); i += len) {
        // Only the length is used here; the character's bytes are read one by one below.
        decode_utf8(text, i, len);
        for (size_t k = 0; k < len; ++k) {
          size_t m = 0;
          chars.push_back(decode_utf8(table[static_cast<unsigned char>(text[i + k])], 0, m));
          changes.push_back(k > 0 ? 1 : 0);
        }
      }
      n.transform(chars, changes, 0);
    });
  }

 private:
  bool add_prefix_space_;
  bool use_regex_;
  std::shared_ptr<const Regex> re_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(PreTokenizedString& s) const override {
    // Parts run in list order over the same pieces, each splitting what the previous one produced.
    for (const auto& p : parts_) p->pre_tokenize(s);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// A missing key gives the fallback. A present value that is not one of the five names, a
// non-string included, ends in format_error showing the raw JSON.
SplitBehavior load_behavior(const Json& value, const char* key, SplitBehavior fallback, std::string_view where) {
  const Json* v = optional_field(value, key);
  if (!v) return fallback;
  const std::string name = v->is_string() ? v->get<std::string>() : std::string();
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  format_error(fmt::format("{}: unknown split behavior `{}`", where, v->dump()));
}

}  // namespace

MetaspaceScheme load_metaspace_scheme(const Json& value) {
  // The scheme defaults to Always when prepend_scheme is absent.
  MetaspaceScheme scheme = MetaspaceScheme::Always;
  if (const Json* p = optional_field(value, "prepend_scheme")) {
    const std::string name = p->is_string() ? p->get<std::string>() : std::string();
    if (name == "always") scheme = MetaspaceScheme::Always;
    else if (name == "first") scheme = MetaspaceScheme::First;
    else if (name == "never") scheme = MetaspaceScheme::Never;
    else format_error(fmt::format("Metaspace: unknown prepend_scheme {}", p->dump()));
  }
  // The older form says add_prefix_space instead; false means never.
  if (!bool_field(value, "add_prefix_space", true, "Metaspace")) scheme = MetaspaceScheme::Never;
  // Because the add_prefix_space check runs last, false overrides even an explicit prepend_scheme;
  // its default of true keeps whatever was read.
  return scheme;
}

std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& value) {
  const std::string type = type_of(value, "pre_tokenizer");
  if (type == "Metaspace") {
    // split defaults to true, so Metaspace cuts at each replacement unless told otherwise.
    return std::make_unique<Metaspace>(char_field(value, "replacement", "Metaspace"), load_metaspace_scheme(value),
                                       bool_field(value, "split", true, "Metaspace"));
  }
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "Split") {
    return std::make_unique<SplitPattern>(load_pattern(field(value, "pattern", "Split"), "Split"),
                                          load_behavior(value, "behavior", SplitBehavior::Removed, "Split"),
                                          bool_field(value, "invert", false, "Split"));
  }
  if (type == "Punctuation") {
    return std::make_unique<Punctuation>(load_behavior(value, "behavior", SplitBehavior::Isolated, "Punctuation"));
  }
  if (type == "Digits") return std::make_unique<Digits>(bool_field(value, "individual_digits", false, "Digits"));
  if (type == "ByteLevel") {
    // The byte-level pattern is compiled anew for each ByteLevel entry; add_prefix_space and
    // use_regex both default to true.
    auto re = Regex::compile(BYTE_LEVEL_PATTERN);
    if (!re) format_error(re.error());
    return std::make_unique<ByteLevel>(bool_field(value, "add_prefix_space", true, "ByteLevel"),
                                       bool_field(value, "use_regex", true, "ByteLevel"), *re);
  }
  if (type == "Sequence") {
    // Nested Sequences are loaded by recursion through load_pre_tokenizer.
    return std::make_unique<Sequence>(load_parts<PreTokenizer>(value, "pretokenizers", "Sequence pre-tokenizer", load_pre_tokenizer));
  }
  format_error(fmt::format("unsupported pre-tokenizer type `{}`", type));
}

}  // namespace velmira::tok
