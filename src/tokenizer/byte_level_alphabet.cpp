#include "tokenizer/byte_level_alphabet.hpp"

#include "tokenizer/unicode.hpp"

namespace velmira::tok {

namespace {

struct Tables {
  std::array<std::string, 256> to_char;
  std::array<char32_t, 256> code{};
  Tables() {
    char32_t extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool visible = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      code[static_cast<size_t>(b)] = visible ? static_cast<char32_t>(b) : 256 + extra++;
      append_utf8(to_char[static_cast<size_t>(b)], code[static_cast<size_t>(b)]);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::array<std::string, 256>& byte_to_char() { return tables().to_char; }

std::optional<unsigned char> char_to_byte(char32_t c) {
  if (c < 256) {
    const bool visible = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE);
    if (visible) return static_cast<unsigned char>(c);
    return std::nullopt;
  }
  if (c >= 256 + 68) return std::nullopt;  // 68 bytes are not printable as themselves
  const auto& code = tables().code;
  for (int b = 0; b < 256; ++b) {
    if (code[static_cast<size_t>(b)] == c) return static_cast<unsigned char>(b);
  }
  return std::nullopt;
}

}  // namespace velmira::tok
