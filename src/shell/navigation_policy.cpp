/*
 * Decides where the window may go in two steps. decide_navigation lets own pages and blob: URLs
 * through to their response, and decide_response then picks Allow, Download or Refuse by frame. It
 * also picks collision-free download names and spots software GL renderers.
 */
#include "shell/navigation_policy.hpp"

#include <algorithm>
#include <cctype>

#include "shell/bridge_message.hpp"
#include "shell/permission_table.hpp"

namespace velmira {

namespace {

// The match is case-sensitive: "BLOB:x" is not a blob. A URI shorter than five characters compares
// whole and fails.
bool is_blob(std::string_view uri) { return uri.substr(0, 5) == "blob:"; }

}  // namespace

NavigationDecision decide_navigation(std::string_view uri) {
  // Which frame a navigation is for is known only at its response.
  if (is_own_page(uri) || is_blob(uri)) return NavigationDecision::Allow;
  return NavigationDecision::Refuse;
}

NavigationDecision decide_response(std::string_view uri, bool main_frame, bool can_show) {
  // A blob: URL never loads, even when the view could show it, so it is always a Download in the
  // main frame and Refused in a frame.
  if (!is_blob(uri) && can_show) return NavigationDecision::Allow;
  return main_frame ? NavigationDecision::Download : NavigationDecision::Refuse;
}

bool opens_in_browser(std::string_view uri, const std::vector<std::string>& opener_scope) {
  return url_in_scope(uri, opener_scope);
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view suggested,
                                           const std::set<std::filesystem::path>& claimed) {
  std::string name(suggested);
  // Keeps only what follows the last slash or backslash, so "../../x.txt" and "a\\b.txt" become
  // "x.txt" and "b.txt".
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::filesystem::path first = folder / name;
  std::error_code ec;
  auto free = [&](const std::filesystem::path& p) {
    // A name counts as taken if it is claimed by a pending download, exists, or is a symlink. The
    // symlink test catches dangling links, for which exists reports false.
    return !claimed.count(p) && !std::filesystem::exists(p, ec) && !std::filesystem::is_symlink(p, ec);
  };
  if (free(first)) return first;
  // "notes.txt" -> "notes (1).txt"; a leading dot is part of the stem.
  std::string stem = name, ext;
  // With dot > 0, ".bashrc" keeps its whole name as stem and becomes ".bashrc (1)". "a.tar.gz"
  // splits at the last dot and becomes "a.tar (1).gz".
  if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // Tries " (1)", " (2)", … in order and returns the first free one.
  for (int n = 1;; ++n) {
    std::filesystem::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (free(candidate)) return candidate;
  }
}

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // Lowercased first, so "LLVMpipe" matches "llvmpipe".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace velmira
