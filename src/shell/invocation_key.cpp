/*
 * Reads 16 bytes from getrandom, retrying interrupted or short reads, and writes them as 32
 * lowercase hex digits; any other failure gives an empty text.
 */
#include "shell/invocation_key.hpp"

#include <sys/random.h>

#include <cerrno>

namespace velmira {

std::string make_invocation_key() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0xa7 gives "a7".
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

}  // namespace velmira
