// Normalizers: Precompiled, NFC, NFD, NFKC, NFKD, Lowercase, Strip,
// StripAccents, Replace, Prepend, Sequence.
#include <fmt/format.h>

#include "tokenizer/loaders.hpp"
#include "tokenizer/precompiled_charsmap.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

namespace {

// Applies one fixed Unicode normal form through normalize_chars, whose per-character changes go
// straight to transform with nothing counted as removed before the first character.
class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(NormalForm form) : form_(form) {}
  void normalize(NormalizedString& s) const override {
    const std::string& text = s.get();
    bool ascii = true;
    // Bytes below 0x80 never occur inside a multi-byte UTF-8 sequence, so this scan proves the
    // text is pure ASCII.
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return;  // every form leaves ASCII as it is
    NormalizedChars out = normalize_chars(text, form_);
    s.transform(out.chars, out.changes, 0);
  }

 private:
  NormalForm form_;
};

// Lowercases character by character. When append_lowercase yields several characters for one
// input, the first gets change 0 and each extra one +1, so a one-to-two mapping produces changes
// 0, 1.
class Lowercase final : public Normalizer {
 public:
  void normalize(NormalizedString& s) const override {
    const std::string& text = s.get();
    std::vector<char32_t> chars;
    std::vector<int> changes;
    chars.reserve(text.size());
    changes.reserve(text.size());
    std::string lower;
    for (size_t i = 0, n = 0; i < text.size(); i += n) {
      const char32_t c = decode_utf8(text, i, n);
      lower.clear();
      append_lowercase(lower, c);
      size_t k = 0;
      for (size_t j = 0, m = 0; j < lower.size(); j += m, ++k) {
        chars.push_back(decode_utf8(lower, j, m));
        changes.push_back(k > 0 ? 1 : 0);
      }
    }
    s.transform(chars, changes, 0);
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(NormalizedString& s) const override {
    // Trims whitespace from the chosen ends. On an all-whitespace text with both ends set, both
    // counts reach the full length, and the copy loop below yields an empty result.
    const std::vector<char32_t> cps = to_code_points(s.get());
    size_t leading = 0, trailing = 0;
    if (left_) {
      while (leading < cps.size() && is_whitespace(cps[leading])) ++leading;
    }
    if (right_) {
      while (trailing < cps.size() && is_whitespace(cps[cps.size() - 1 - trailing])) ++trailing;
    }
    if (leading == 0 && trailing == 0) return;
    std::vector<char32_t> chars;
    for (size_t i = leading; i + trailing < cps.size(); ++i) chars.push_back(cps[i]);
    // Kept characters keep their lengths; only the leading count is passed as removed before the
    // first kept one.
    s.transform(chars, std::vector<int>(chars.size(), 0), leading);
  }

 private:
  bool left_, right_;
};

class StripAccents final : public Normalizer {
 public:
  void normalize(NormalizedString& s) const override {
    // Through filter, each removed mark is charged to the kept character before it, and marks at
    // the very start count as leading removals.
    s.filter([](char32_t c) { return !is_mark(c); });
  }
};

class Replace final : public Normalizer {
 public:
  Replace(std::shared_ptr<const Regex> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Every span the pattern matches in the current text is replaced by content_; unmatched spans
  // stay as they are.
  void normalize(NormalizedString& s) const override { s.replace(pattern_->find_matches(s.get()), content_); }

 private:
  std::shared_ptr<const Regex> pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string text) : text_(std::move(text)) {}
  void normalize(NormalizedString& s) const override { s.prepend(text_); }

 private:
  std::string text_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void normalize(NormalizedString& s) const override {
    // Parts run in list order, each seeing the text the previous one left.
    for (const auto& p : parts_) p->normalize(s);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// Leaves text untouched; returned for a Precompiled entry without a charsmap.
class Identity final : public Normalizer {
 public:
  void normalize(NormalizedString&) const override {}
};

}  // namespace

// Reads a pattern object with exactly one key: "String" is escaped and matched literally, "Regex"
// is compiled as written. Any other shape, or a compile failure, reaches format_error with the
// `where` label prefixed to the message.
std::shared_ptr<const Regex> load_pattern(const Json& value, std::string_view where) {
  if (value.is_object() && value.size() == 1) {
    if (auto it = value.find("String"); it != value.end() && it->is_string()) {
      auto r = Regex::literal(it->get<std::string>());
      if (!r) format_error(fmt::format("{}: {}", where, r.error()));
      return *r;
    }
    if (auto it = value.find("Regex"); it != value.end() && it->is_string()) {
      auto r = Regex::compile(it->get<std::string>());
      if (!r) format_error(fmt::format("{}: {}", where, r.error()));
      return *r;
    }
  }
  format_error(fmt::format("{}: `pattern` must be {{\"String\": ...}} or {{\"Regex\": ...}}", where));
}

std::unique_ptr<Normalizer> load_normalizer(const Json& value) {
  // Dispatches on the type string; an unknown type reaches format_error at the end.
  const std::string type = type_of(value, "normalizer");
  if (type == "Precompiled") {
    const Json* map = optional_field(value, "precompiled_charsmap");
    // No charsmap means nothing to apply (the reference would abort here).
    if (!map) return std::make_unique<Identity>();
    if (!map->is_string()) format_error("Precompiled: `precompiled_charsmap` must be a string");
    // The charsmap arrives as base64 text, is decoded to bytes, and is then parsed into a trie and
    // replacement texts. Each failure is reported through format_error.
    auto bytes = decode_base64(map->get<std::string>());
    if (!bytes) format_error(bytes.error());
    auto parsed = PrecompiledCharsmap::parse(*bytes);
    if (!parsed) format_error(parsed.error());
    return std::make_unique<PrecompiledCharsmap>(std::move(*parsed));
  }
  if (type == "NFC") return std::make_unique<UnicodeForm>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    // Both sides default to false, so a Strip entry without keys leaves text unchanged.
    return std::make_unique<Strip>(bool_field(value, "strip_left", false, "Strip"),
                                   bool_field(value, "strip_right", false, "Strip"));
  }
  if (type == "Replace") {
    return std::make_unique<Replace>(load_pattern(field(value, "pattern", "Replace"), "Replace"),
                                     string_field(value, "content", "Replace"));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(string_field(value, "prepend", "Prepend"));
  if (type == "Sequence") {
    // Each element of `normalizers` is loaded with load_normalizer itself, so sequences may nest.
    return std::make_unique<Sequence>(load_parts<Normalizer>(value, "normalizers", "Sequence normalizer", load_normalizer));
  }
  format_error(fmt::format("unsupported normalizer type `{}`", type));
}

}  // namespace velmira::tok
