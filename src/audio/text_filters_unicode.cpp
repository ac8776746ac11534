/*
 * Wraps the ICU calls the text filters build on: UTF-8 decoding with U+FFFD for ill-formed input,
 * UTF-8 encoding, the word-character test and full lower-casing. to_lower_full passes its input
 * through decoding and encoding first, so ICU's case mapping gets the same well-formed text the
 * other filters see.
 */
#include "audio/text_filters_unicode.hpp"

#include <cstdint>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace velmira {

namespace {

// Decodes the character at byte `pos` and moves `pos` past it.
char32_t decode_next_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  UChar32 c = 0;
  // ICU substitutes each maximal ill-formed subpart with one U+FFFD.
  U8_NEXT_OR_FFFD(bytes, pos, text.size(), c);
  return static_cast<char32_t>(c);
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_next_char(text, pos));
  return out;
}

std::string encode_utf8(std::u32string_view chars) {
  // U8_MAX_LENGTH bytes per character is the most UTF-8 can need, so the unchecked append stays
  // inside the buffer; the string is then cut to the bytes written.
  std::string out(chars.size() * U8_MAX_LENGTH, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t len = 0;
  for (char32_t c : chars) U8_APPEND_UNSAFE(bytes, len, c);
  out.resize(len);
  return out;
}

bool is_word_char(char32_t c) {
  // Below U+0080 only ASCII letters and digits count; U+0080..U+00A9 match neither later test.
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const auto u = static_cast<UChar32>(c);
  if (c >= 0xAA && u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2) {
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  }
  return false;
}

std::string to_lower_full(std::string_view text) {
  // ICU wants well-formed input; ill-formed bytes read as U+FFFD like
  // everywhere else in the filters.
  const std::string clean = encode_utf8(decode_utf8_lossy(text));
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name is the root locale, so no language-specific rules apply; when the map
  // cannot be opened, the decoded text comes back without lower-casing.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return clean;
  std::string out(clean.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), clean.data(),
                                     static_cast<int32_t>(clean.size()), &status);
  // On overflow ICU returns the length it needs; the second call gets exactly that much, and the
  // not-terminated warning it may then set is not a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(len), '\0');
    status = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(map.get(), out.data(), len, clean.data(), static_cast<int32_t>(clean.size()),
                               &status);
  }
  if (U_FAILURE(status)) return clean;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace velmira
