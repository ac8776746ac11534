#pragma once
// Where the window may go: only the application's own pages; blob: URLs are
// downloads of the main frame and refused in frames; a link asking for a
// new window opens in the default browser when the opener's scope allows it.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

enum class NavigationDecision { Allow, Download, Refuse };

// A navigation's request: own pages and blob: URLs go on to their response.
NavigationDecision decide_navigation(std::string_view uri);

// A navigation's response: what the web view can show loads; a blob: URL or
// a content it cannot show is a download in the main frame, refused in a
// frame inside the page.
NavigationDecision decide_response(std::string_view uri, bool main_frame, bool can_show);

// Whether a new-window request for `uri` goes to the default browser.
bool opens_in_browser(std::string_view uri, const std::vector<std::string>& opener_scope);

// A free path in `folder` for a download the page named `suggested`: only
// the name's last component is kept (no folder of the page's choosing), an
// empty or dot name becomes "download", and a taken name gets " (n)" before
// its extension. A name in `claimed` counts as taken too: a download whose
// file does not exist yet.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view suggested,
                                           const std::set<std::filesystem::path>& claimed = {});

// Whether a GL renderer string names a software rasteriser (llvmpipe,
// softpipe, swrast), where the web view's accelerated compositing costs more
// than it gives.
bool is_software_renderer(std::string_view renderer);

}  // namespace velmira
