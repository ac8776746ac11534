#include "tokenizer/regex.hpp"

#include <oniguruma.h>

#include <fmt/format.h>

#include <mutex>

namespace velmira::tok {

namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The escaping the reference applies to literal patterns before compiling.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &info);
    return Result<std::shared_ptr<const Regex>>::failure(
        fmt::format("invalid regular expression '{}': {}", pattern, reinterpret_cast<const char*>(buf)));
  }
  return std::shared_ptr<const Regex>(new Regex(reg));
}

Result<std::shared_ptr<const Regex>> Regex::literal(std::string_view literal) { return compile(escape(literal)); }

Regex::~Regex() { onig_free(static_cast<OnigRegex>(reg_)); }

std::vector<Offsets> Regex::find_all(std::string_view text) const {
  std::vector<Offsets> out;
  auto* reg = static_cast<OnigRegex>(reg_);
  OnigRegion* region = onig_region_new();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  size_t last_end = 0;
  bool have_last_match = false;
  size_t last_match_end = 0;
  while (last_end <= text.size()) {
    const int r = onig_search(reg, str, end, str + last_end, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    const auto s = static_cast<size_t>(region->beg[0]);
    const auto e = static_cast<size_t>(region->end[0]);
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
  onig_region_free(region, 1);
  return out;
}

Matches Regex::find_matches(std::string_view text) const {
  Matches out;
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  size_t prev = 0;
  for (const auto& [s, e] : find_all(text)) {
    if (prev != s) out.push_back({{prev, s}, false});
    out.push_back({{s, e}, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({{prev, text.size()}, false});
  return out;
}

Matches invert(Matches m) {
  for (auto& x : m) x.second = !x.second;
  return m;
}

}  // namespace velmira::tok
