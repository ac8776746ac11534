#pragma once
// The byte-to-character table of byte-level BPE (GPT-2): every byte is shown
// as one printable character.
#include <array>
#include <optional>
#include <string>

namespace velmira::tok {

// The UTF-8 text of the character that stands for each byte.
const std::array<std::string, 256>& byte_to_char();
// The byte a character stands for, if it is one of the 256.
std::optional<unsigned char> char_to_byte(char32_t c);

// The byte-level regular expression that cuts text into word-like pieces.
inline constexpr const char* BYTE_LEVEL_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace velmira::tok
