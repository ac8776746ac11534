/*
 * Decodes UTF-8 one sequence at a time. sequence_length checks a lead byte, its continuation
 * bytes, and the overlong, range and surrogate limits, and the other functions build on it. A
 * malformed byte always counts as one character of its own and decodes to U+FFFD.
 */
#include "platform/unicode_text.hpp"

namespace velmira {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
size_t sequence_length(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, min = 0x10000;
  else return 0;
  if (i + len > text.size()) return 0;
  // The lead byte keeps 7 minus len payload bits: for é, C3 A9, the mask 0x1F leaves 0x03, and
  // (0x03 << 6) | 0x29 gives 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms such as C0 80 for U+0000, code points past U+10FFFF and UTF-16 surrogates are
  // all rejected here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> utf8_characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    const size_t len = sequence_length(text, i);
    // A rejected byte is taken alone, so the loop always advances by at least one byte.
    const size_t take = len == 0 ? 1 : len;
    out.push_back(text.substr(i, take));
    i += take;
  }
  return out;
}

char32_t code_point(std::string_view ch) {
  // A slice that is not exactly one well-formed sequence, such as a lone continuation byte or two
  // characters together, also gets U+FFFD.
  if (ch.empty() || sequence_length(ch, 0) != ch.size()) return 0xFFFD;
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0;
  char32_t cp = b0 & (0x7F >> ch.size());
  for (size_t k = 1; k < ch.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
  return cp;
}

std::string_view trim_white_space(std::string_view text) {
  const auto chars = utf8_characters(text);
  size_t first = 0, last = chars.size();
  while (first < last && is_white_space(code_point(chars[first]))) ++first;
  while (last > first && is_white_space(code_point(chars[last - 1]))) --last;
  // When every character is white space, the result is an empty view at the start of text.
  if (first == last) return text.substr(0, 0);
  const size_t begin = static_cast<size_t>(chars[first].data() - text.data());
  const size_t end = static_cast<size_t>(chars[last - 1].data() - text.data()) + chars[last - 1].size();
  return text.substr(begin, end - begin);
}

}  // namespace velmira
