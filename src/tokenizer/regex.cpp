/*
 * Wraps Oniguruma for the tokenizer's patterns. compile first rewrites \p{L}, \p{N}, \w and \d
 * escapes to include extra code point ranges, then builds a UTF-8 regex in Ruby syntax; literal
 * escapes metacharacters and compiles the result. find_all collects successive match offsets, and
 * find_matches turns them into alternating unmatched and matched spans covering the text, whose
 * flags invert flips. Oniguruma is initialized once per process before the first compile.
 */
#include "tokenizer/regex.hpp"

#include <oniguruma.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace velmira::tok {

namespace {

void init_oniguruma() {
  static std::once_flag once;
  // call_once makes concurrent first compiles wait for a single onig_initialize.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The escaping the reference applies to literal patterns before compiling.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each listed metacharacter gets a backslash, so a.b becomes a\.b and matches only a literal
    // dot.
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Characters the reference's (newer) Oniguruma puts in these classes and the
// system's does not yet, as class members. Measured over every code point.
struct ClassExtra {
  const char* name;   // the escape's letter(s): \p{L}, \p{N}, \w, \d
  const char* extra;  // ranges to add
};
// Each class name appears once, and extra_for returns the ranges of the first entry that fits.
const ClassExtra CLASS_EXTRAS[] = {
    {"L", "\\x{1C89}-\\x{1C8A}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}\\x{10D4A}-\\x{10D65}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{1123F}-\\x{11240}\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}\\x{113D1}\\x{113D3}\\x{11BC0}-\\x{11BE0}\\x{11F02}\\x{11F04}-\\x{11F10}\\x{11F12}-\\x{11F33}\\x{1342F}\\x{13441}-\\x{13446}\\x{13460}-\\x{143FA}\\x{16100}-\\x{1611D}\\x{16D40}-\\x{16D6C}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}\\x{1E4D0}-\\x{1E4EB}\\x{1E5D0}-\\x{1E5ED}\\x{1E5F0}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}"},
    {"N", "\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1D2C0}-\\x{1D2D3}\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}"},
    {"w", "\\x{897}\\x{CF3}\\x{ECE}\\x{1C89}-\\x{1C8A}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}\\x{10D40}-\\x{10D65}\\x{10D69}-\\x{10D6D}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{10EFC}-\\x{10EFF}\\x{1123F}-\\x{11241}\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}-\\x{113C0}\\x{113C2}\\x{113C5}\\x{113C7}-\\x{113CA}\\x{113CC}-\\x{113D3}\\x{113E1}-\\x{113E2}\\x{116D0}-\\x{116E3}\\x{11BC0}-\\x{11BE0}\\x{11BF0}-\\x{11BF9}\\x{11F00}-\\x{11F10}\\x{11F12}-\\x{11F3A}\\x{11F3E}-\\x{11F42}\\x{11F50}-\\x{11F5A}\\x{1342F}\\x{13440}-\\x{13455}\\x{13460}-\\x{143FA}\\x{16100}-\\x{16139}\\x{16D40}-\\x{16D6C}\\x{16D70}-\\x{16D79}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1CCF0}-\\x{1CCF9}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}\\x{1E08F}\\x{1E4D0}-\\x{1E4F9}\\x{1E5D0}-\\x{1E5FA}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}"},
    {"d", "\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}"},
};

const char* extra_for(std::string_view escape) {
  for (const auto& e : CLASS_EXTRAS) {
    // \w and \d match in their bare form, and all four names also match as \p{name}.
    const std::string_view name = e.name;
    if ((name.size() == 1 && (name == "w" || name == "d") && escape == std::string("\\") + e.name) ||
        escape == std::string("\\p{") + e.name + "}")
      return e.extra;
  }
  return nullptr;
}

// Widens \p{L}, \p{N}, \w, \d (and their negations outside brackets) by the
// characters above, so patterns classify text as the reference does.
std::string with_reference_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  int depth = 0;
  // depth counts open bracket classes, since what can be added depends on being inside one.
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      size_t len = 2;
      // A \p{...} or \P{...} escape runs to its closing brace; any other escape is two bytes.
      if ((p[i + 1] == 'p' || p[i + 1] == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
        const size_t close = p.find('}', i + 3);
        if (close != std::string_view::npos) len = close - i + 1;
      }
      std::string escape(p.substr(i, len));
      const bool negated = escape[1] == 'P' || escape[1] == 'W' || escape[1] == 'D';
      std::string positive = escape;
      // The negated forms \P, \W and \D are looked up by their lowercase, positive form.
      if (negated) positive[1] = static_cast<char>(escape[1] == 'P' ? 'p' : escape[1] + ('a' - 'A'));
      const char* extra = extra_for(positive);
      // Outside brackets the escape becomes a class: \w turns into [\w plus the extra ranges], and
      // \W into [^\w plus the ranges]. Inside brackets the ranges are appended to a positive
      // escape, while a negated one is copied unchanged, since the ranges cannot be added to a
      // negation there. Escapes without an entry, such as \s, are copied as they are.
      if (!extra || (negated && depth > 0)) {
        out += escape;
      } else if (depth > 0) {
        out += escape + extra;
      } else {
        out += (negated ? "[^" : "[") + positive + extra + "]";
      }
      // Skipping the whole escape also keeps an escaped ']' from closing a class.
      i += len - 1;
      continue;
    }
    if (c == '[') {
      ++depth;
      out += c;
      // A ']' right after the opening (or after '^') is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      // Copying these now keeps them from being read as the end of the class.
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == ']' && depth > 0) --depth;
    out += c;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view source) {
  init_oniguruma();
  const std::string pattern = with_reference_classes(source);
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  // The error message quotes the pattern as given, not the rewritten one.
  if (r != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &info);
    return Result<std::shared_ptr<const Regex>>::failure(
        fmt::format("invalid regular expression '{}': {}", source, reinterpret_cast<const char*>(buf)));
  }
  // The Regex takes ownership of reg and frees it in its destructor.
  return std::shared_ptr<const Regex>(new Regex(reg));
}

Result<std::shared_ptr<const Regex>> Regex::literal(std::string_view literal) { return compile(escape(literal)); }

Regex::~Regex() { onig_free(static_cast<OnigRegex>(reg_)); }

std::vector<Offsets> Regex::find_all(std::string_view text) const {
  std::vector<Offsets> out;
  auto* reg = static_cast<OnigRegex>(reg_);
  // The region is freed, along with its own allocation, whenever find_all leaves, including by the
  // throw below.
  const std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> owned(onig_region_new(),
                                                                 [](OnigRegion* r) { onig_region_free(r, 1); });
  OnigRegion* region = owned.get();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  size_t last_end = 0;
  bool have_last_match = false;
  size_t last_match_end = 0;
  while (last_end <= text.size()) {
    // Each search starts at the end of the previous match.
    const int r = onig_search(reg, str, end, str + last_end, end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      // A failed search (such as the retry limit) is not "no more matches":
      // going on would give a silently different split.
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r);
      throw StageError(fmt::format("regular expression search failed: {}", reinterpret_cast<const char*>(buf)));
    }
    const auto s = static_cast<size_t>(region->beg[0]);
    const auto e = static_cast<size_t>(region->end[0]);
    // An empty match at the end of the previous match is not recorded. The start moves on by one
    // UTF-8 character, or one byte past the text to end the loop. For a* on "ba" this yields (0,0)
    // and (1,2); the second empty match at 0 and the empty match at 2 are skipped.
    if (s == e && have_last_match && last_match_end == e) {
      // Step over one character so an empty match cannot repeat forever.
      if (last_end < text.size()) {
        size_t n = 0;
        decode_utf8(text, last_end, n);
        last_end += n;
      } else {
        last_end += 1;
      }
      continue;
    }
    last_end = e;
    have_last_match = true;
    last_match_end = e;
    out.emplace_back(s, e);
  }
  return out;
}

Matches Regex::find_matches(std::string_view text) const {
  Matches out;
  // Empty text still gives one empty unmatched span.
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  size_t prev = 0;
  // Gaps before, between and after matches become unmatched spans. With the matches (0,0) and
  // (1,2) on "ba", the spans are [0,0) matched, [0,1) unmatched and [1,2) matched.
  for (const auto& [s, e] : find_all(text)) {
    if (prev != s) out.push_back({{prev, s}, false});
    out.push_back({{s, e}, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({{prev, text.size()}, false});
  return out;
}

// Flips each span's matched flag, so matched spans become gaps and gaps become matches.
Matches invert(Matches m) {
  for (auto& x : m) x.second = !x.second;
  return m;
}

}  // namespace velmira::tok
