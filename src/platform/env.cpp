/*
 * Reads environment variables and drops any value that is not well-formed UTF-8, checked with
 * ICU's decoder.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <string_view>

#include <unicode/utf8.h>

namespace velmira {

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // U8_NEXT gives a negative code point for an ill-formed or truncated sequence.
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace velmira
