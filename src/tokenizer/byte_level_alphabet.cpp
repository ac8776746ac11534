/*
 * Builds the byte-level alphabet once and maps between bytes and characters in both directions.
 * Each byte in the visible ranges maps to the code point of the same value. The other 68 bytes,
 * taken in byte order, get consecutive code points starting at 256. char_to_byte reverses this by
 * repeating the visible test and indexing extra_byte.
 */
#include "tokenizer/byte_level_alphabet.hpp"

#include "tokenizer/unicode.hpp"

namespace velmira::tok {

namespace {

constexpr char32_t FIRST_EXTRA = 256;
constexpr size_t EXTRA_COUNT = 68;  // bytes not printable as themselves

struct Tables {
  std::array<std::string, 256> to_char;
  std::array<unsigned char, EXTRA_COUNT> extra_byte{};
  Tables() {
    size_t extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool visible = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      char32_t code = static_cast<char32_t>(b);
      if (!visible) {
        extra_byte[extra] = static_cast<unsigned char>(b);
        // Byte 0 becomes 256. Space is the 33rd invisible byte, so it becomes 256 + 32 = 288.
        code = FIRST_EXTRA + static_cast<char32_t>(extra++);
      }
      append_utf8(to_char[static_cast<size_t>(b)], code);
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
  if (c < FIRST_EXTRA) {
    // This test must stay identical to the one in Tables, or bytes would not round-trip.
    const bool visible = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE);
    if (visible) return static_cast<unsigned char>(c);
    return std::nullopt;
  }
  if (c >= FIRST_EXTRA + EXTRA_COUNT) return std::nullopt;
  return tables().extra_byte[c - FIRST_EXTRA];
}

}  // namespace velmira::tok
