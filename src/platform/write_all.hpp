#pragma once
// Writing a whole buffer to a file descriptor.
#include <string_view>

#include "platform/result.hpp"

namespace velmira {

// Writes every byte of `bytes` to `fd`, repeating interrupted and short
// writes. Any other error, or a write that accepts no bytes, ends the writing
// with the system's error text (the rest is not written).
Status write_all(int fd, std::string_view bytes);

}  // namespace velmira
