#include "models/url_text.hpp"

namespace velmira {

std::string without_credentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t authority = scheme_end + 3;
    std::size_t end = authority;
    // The authority ends at a path, query or fragment sign, whitespace, a quote or ')', so an
    // address inside a sentence or in parentheses stops there.
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != ' ' &&
           text[end] != '\t' && text[end] != '\n' && text[end] != '"' && text[end] != '\'' && text[end] != ')')
      ++end;
    out.append(text.substr(pos, authority - pos));
    const std::string_view host_part = text.substr(authority, end - authority);
    const std::size_t at = host_part.rfind('@');
    out.append(at == std::string_view::npos ? host_part : host_part.substr(at + 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string normalised_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace velmira
