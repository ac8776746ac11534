#pragma once
// Writing a whole buffer to a file descriptor.
#include <string_view>

#include "platform/result.hpp"

namespace velmira {

// Writes every byte of `bytes` to `fd`, repeating interrupted and short
// writes. Any other error, or a write that accepts no bytes, ends the writing
// with the system's error text (the rest is not written).
Status write_all(int fd, std::string_view bytes);

// Appends `bytes` to the regular file open for appending on `fd`, whole or
// not at all: when the writing fails part-way (a full disk, a file size
// limit), the file is cut back to its length before the append, so that
// what follows never sticks to a piece of this. The error is the system's
// text of the write that failed. The caller keeps other appenders of the
// process out meanwhile.
Status append_whole(int fd, std::string_view bytes);

}  // namespace velmira
