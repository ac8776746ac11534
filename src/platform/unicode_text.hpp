#pragma once
// The few Unicode facts several subsystems need: White_Space and the split of a
// UTF-8 text into its characters.
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The byte ranges of the characters (Unicode scalar values) of `text`; a byte
// that does not start a well-formed sequence counts as one character.
std::vector<std::string_view> utf8_characters(std::string_view text);

// The code point of one character as utf8_characters gives it (U+FFFD for a
// malformed byte).
char32_t code_point(std::string_view character);

}  // namespace velmira
