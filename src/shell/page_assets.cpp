/*
 * Serves a request path by exact lookup in the embedded table and decompressing the entry. The
 * type comes from the suffix. A missing path gives 404; a failed decompression gives 500 with its
 * error text.
 */
#include "shell/page_assets.hpp"

namespace velmira {

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check keeps substr in range for names shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::string content_type_for(std::string_view path) {
  // Suffixes match case-sensitively: "INDEX.HTML" is served as application/octet-stream.
  if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".png")) return "image/png";
  return "application/octet-stream";
}

PageAsset serve_page_asset(const EmbeddedTable& table, std::string_view path) {
  const EmbeddedFile* file = find_embedded(table, path);
  if (!file) return {404, "text/plain", "not found: " + std::string(path)};
  Result<std::string> bytes = decompress(*file);
  if (!bytes) return {500, "text/plain", bytes.error()};
  return {200, content_type_for(path), std::move(bytes).value()};
}

}  // namespace velmira
