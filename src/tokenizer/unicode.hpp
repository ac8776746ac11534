#pragma once
// UTF-8 handling and the Unicode character properties the tokenizer needs,
// with the meanings the reference library gives them (Rust's char methods).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmira::tok {

// Decodes the code point at s[i] (s is valid UTF-8); sets len to its byte length.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len);
void append_utf8(std::string& out, char32_t c);
size_t utf8_len(char32_t c);
std::vector<char32_t> to_code_points(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Like Rust's String::from_utf8_lossy: each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_whitespace(char32_t c);        // White_Space
bool is_numeric(char32_t c);           // Nd, Nl, No
bool is_word_char(char32_t c);         // regex \w: Alphabetic, marks, Nd, Pc, Join_Control
bool is_punctuation(char32_t c);       // ASCII punctuation or general category P*
bool is_mark(char32_t c);              // general category M*
// Full lower-case mapping of one character, context-free (as Rust's to_lowercase).
void append_lowercase(std::string& out, char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// The normalised text plus, per output character, the index of the input
// character it stands for and whether it was inserted (for alignments).
struct NormalizedChars {
  std::vector<char32_t> chars;
  std::vector<int> changes;  // 0 = replaces a character, 1 = inserted, -n = also removes n
};
NormalizedChars normalize_chars(std::string_view s, NormalForm form);

// Byte offsets of extended grapheme cluster boundaries (UAX #29), from 0 to s.size().
std::vector<size_t> grapheme_boundaries(std::string_view s);

}  // namespace velmira::tok
