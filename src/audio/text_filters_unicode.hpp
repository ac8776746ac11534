#pragma once
// The Unicode pieces the text filters need: decoding, White_Space, word
// characters and full lower-casing.
#include <string>
#include <string_view>

#include "platform/unicode_text.hpp"  // is_white_space

namespace velmira {

// Scalar values of a UTF-8 text; each ill-formed sequence (its maximal
// subpart) becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

std::string encode_utf8(std::u32string_view chars);

// Alphanumeric: an ASCII letter or digit, an Alphabetic character from
// U+00AA, or a numeric one (Nd, Nl, No) from U+00B2.
bool is_word_char(char32_t c);

// The text with the full Unicode lower-case mapping (locale-independent).
std::string to_lower_full(std::string_view text);

}  // namespace velmira
