#pragma once
// Tables of files built into the executable, each file Brotli-compressed.
// The build tool sorts entries by path, so look-up is an exact binary search.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmira {

struct EmbeddedFile {
  const char* path;  // begins with "/"
  const unsigned char* packed;
  std::size_t packed_size;
  std::size_t size;  // decompressed
};

struct EmbeddedTable {
  const EmbeddedFile* entries;
  std::size_t count;
};

// The files under ui/, served to the window.
extern const EmbeddedTable PAGE_ASSETS;
// config/: the application's configuration and its icons.
extern const EmbeddedTable SHELL_RESOURCES;

// The entry whose path is exactly `path`, or nullptr.
const EmbeddedFile* find_embedded(const EmbeddedTable& table, std::string_view path);

// The decompressed bytes of an entry; an error when the data is damaged.
Result<std::string> decompress(const EmbeddedFile& file);

}  // namespace velmira
