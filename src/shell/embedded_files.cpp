/*
 * Looks up and unpacks files compiled into the executable. find_embedded binary-searches a table
 * sorted by path, and decompress inflates one entry's Brotli data into a buffer of its recorded
 * size.
 */
#include "shell/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace velmira {

const EmbeddedFile* find_embedded(const EmbeddedTable& table, std::string_view path) {
  const EmbeddedFile* begin = table.entries;
  const EmbeddedFile* end = table.entries + table.count;
  const EmbeddedFile* it =
      std::lower_bound(begin, end, path, [](const EmbeddedFile& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first entry not before `path`, so only an exact match is returned.
  return it != end && it->path == path ? it : nullptr;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  size_t size = out.size();
  // The recorded size is exact; a result of any other length means damage.
  BrotliDecoderResult r = BrotliDecoderDecompress(file.packed_size, file.packed, &size,
                                                  reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
    return Error{std::string("embedded file ") + file.path + " is damaged"};
  return out;
}

}  // namespace velmira
