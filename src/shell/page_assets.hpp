#pragma once
// The page files as the window's local scheme serves them.
#include <string>
#include <string_view>

#include "shell/embedded_files.hpp"

namespace velmira {

// The scheme and host under which the page is served: app://localhost/...
inline constexpr std::string_view PAGE_SCHEME = "app";
inline constexpr std::string_view PAGE_ORIGIN = "app://localhost";

// Whether a page URI belongs to the application's own pages
// (app://localhost/...). Header-only: the web process's module asks it too.
inline bool is_own_page(std::string_view uri) {
  return uri.size() > PAGE_ORIGIN.size() && uri.substr(0, PAGE_ORIGIN.size()) == PAGE_ORIGIN &&
         uri[PAGE_ORIGIN.size()] == '/';
}

// The content type for a file name: text/html, text/css, text/javascript
// (a module script refuses anything else), image/png; otherwise
// application/octet-stream.
std::string content_type_for(std::string_view path);

struct PageAsset {
  int status;  // 200, or 404 for a path not in the table
  std::string content_type;
  std::string body;
};

// The answer for a request path (as the scheme gives it, e.g. "/index.html"):
// only exact paths of the table are served; nothing is ever read from disk.
PageAsset serve_page_asset(const EmbeddedTable& table, std::string_view path);

}  // namespace velmira
