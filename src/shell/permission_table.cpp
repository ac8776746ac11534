/*
 * Maps permission identifiers to the shell functions they allow. build unions the functions of all
 * grants and records the window labels. check then demands that all three hold: a local page, a
 * listed label and an allowed function. url_in_scope matches opener URLs against exact or
 * star-suffixed patterns.
 */
#include "shell/permission_table.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace velmira {
namespace {

// The shell's permission sets and the functions each one allows. Default
// sets of facilities whose functions the shell does not offer allow nothing.
const std::map<std::string_view, std::vector<std::string_view>>& permission_sets() {
  // Built once, on the first call, and shared by every later lookup.
  static const std::map<std::string_view, std::vector<std::string_view>> sets = {
      {"core:path:default", {}},
      {"core:event:default", {"event|listen", "event|unlisten"}},
      // The drag-region handling toggles the maximised state on a double press.
      {"core:window:default", {"window|toggle_maximize"}},
      {"core:webview:default", {}},
      {"core:app:default", {}},
      {"core:image:default", {}},
      {"core:resources:default", {}},
      {"core:menu:default", {}},
      {"core:tray:default", {}},
      {"core:window:allow-close", {"window|close"}},
      {"core:window:allow-minimize", {"window|minimize"}},
      {"core:window:allow-maximize", {"window|maximize"}},
      {"core:window:allow-set-always-on-top", {"window|set_always_on_top"}},
      {"core:window:allow-set-size", {"window|set_size"}},
      {"core:window:allow-set-position", {"window|set_position"}},
      {"core:window:allow-start-dragging", {"window|start_dragging"}},
      {"opener:default", {"opener|open_url"}},
  };
  return sets;
}

}  // namespace

std::string not_allowed_text(std::string_view function) {
  return "shell function `" + std::string(function) + "` is not allowed by the permission table";
}

Result<PermissionTable> PermissionTable::build(const std::vector<std::string>& windows,
                                               const std::vector<std::string>& grants) {
  PermissionTable t;
  // Duplicate labels collapse in the set.
  t.windows_.insert(windows.begin(), windows.end());
  for (const std::string& g : grants) {
    auto it = permission_sets().find(g);
    // The first unknown identifier fails the whole build; no partial table is returned.
    if (it == permission_sets().end()) return Error{"unknown permission " + g};
    // Functions granted by several sets are stored once.
    for (std::string_view fn : it->second) t.allowed_.emplace(fn);
  }
  return t;
}

Status PermissionTable::check(std::string_view label, bool local_page, std::string_view function) const {
  // The same refusal text covers all three causes, so it does not reveal which check failed.
  if (!local_page || !windows_.count(label) || !allowed_.count(function))
    return Status::failure(not_allowed_text(function));
  return ok_status();
}

bool url_in_scope(std::string_view url, const std::vector<std::string>& scope) {
  for (const std::string& pattern : scope) {
    std::string_view prefix = pattern;
    // A pattern without a trailing star must equal the URL exactly, case included. An empty
    // pattern matches only an empty URL.
    if (prefix.empty() || prefix.back() != '*') {
      if (url == prefix) return true;
      continue;
    }
    prefix.remove_suffix(1);
    // Skipping shorter URLs keeps std::equal from reading past the URL's end.
    if (url.size() < prefix.size()) continue;
    const bool match = std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (match) return true;
  }
  return false;
}

}  // namespace velmira
