/*
 * Tests the page files embedded at build time and the shell's icons. serve_page_asset looks a path
 * up in an EmbeddedTable and answers with a status, body and content type. It returns 200 for an
 * exact match, 404 for anything else and 500 when an entry cannot be unpacked. load_window_icon
 * decodes the PNG entries of SHELL_RESOURCES into GdkPixbufs and skips any that fail to decode.
 */
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/app_context.hpp"

using namespace velmira;

namespace {
// Read in binary mode so the comparison with the served body is byte for byte, line endings
// included.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

// The table is made from the folder at build time: every file is there,
// byte for byte, and nothing else.
TEST(PageAssets, EveryFileUnderUiIsServedExactly) {
  const std::filesystem::path ui = std::filesystem::path(VELMIRA_SOURCE_DIR) / "ui";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys are absolute-looking paths with forward slashes, "/" plus the path relative to
    // ui.
    const std::string path = "/" + entry.path().lexically_relative(ui).generic_string();
    PageAsset a = serve_page_asset(PAGE_ASSETS, path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, read_file(entry.path())) << path;
  }
  // Equal counts, together with every file being found, mean the table holds no extra entries.
  EXPECT_EQ(PAGE_ASSETS.count, files);
  ASSERT_NE(find_embedded(PAGE_ASSETS, "/index.html"), nullptr);
  EXPECT_EQ(serve_page_asset(PAGE_ASSETS, "/index.html").content_type, "text/html");
}

TEST(PageAssets, ContentTypesByExtension) {
  // Only the last extension decides the type, so "main.js.map" is octet-stream, not JavaScript.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},  {"/styles.css", "text/css"},        {"/main.js", "text/javascript"},
      {"/a/b.mjs", "text/javascript"}, {"/icon.png", "image/png"},      {"/data.bin", "application/octet-stream"},
      {"/main.js.map", "application/octet-stream"}, {"/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(PageAssets, OnlyExactPathsOfTheTableAreServed) {
  // Lookup is exact: no case folding, no dot-segment or duplicate-slash cleanup, no index for "/",
  // and a leading slash is required. The 404 body echoes the requested path.
  for (const char* path : {"/missing.html", "index.html", "/INDEX.HTML", "/index.html/", "//index.html",
                           "/../CMakeLists.txt", "/./index.html", "", "/"}) {
    PageAsset a = serve_page_asset(PAGE_ASSETS, path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, std::string("not found: ") + path);
  }
}

TEST(PageAssets, DamagedEntryIsAnErrorNotGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // The entry's declared unpacked size cannot come from these bytes. The server then answers 500
  // with a fixed message instead of serving the data.
  const EmbeddedFile entries[] = {{"/x.js", junk, sizeof junk, 10}};
  const EmbeddedTable table{entries, 1};
  PageAsset a = serve_page_asset(table, "/x.js");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "embedded file /x.js is damaged");
}

// Icons come back smallest first, each square and RGBA with four channels.
TEST(WindowIcon, AllSixSizesAsRgbaSmallestFirst) {
  auto icons = load_window_icon(SHELL_RESOURCES);
  ASSERT_EQ(icons.size(), 6u);
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  for (size_t i = 0; i < icons.size(); ++i) {
    EXPECT_EQ(gdk_pixbuf_get_width(icons[i].get()), sizes[i]);
    EXPECT_EQ(gdk_pixbuf_get_height(icons[i].get()), sizes[i]);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icons[i].get()));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icons[i].get()), 4);
  }
}

TEST(WindowIcon, MissingOrDamagedIconsLeaveTheWindowWithoutThem) {
  EXPECT_TRUE(load_window_icon(EmbeddedTable{nullptr, 0}).empty());
  // A file that is not a PNG is left out; the others still load.
  const unsigned char junk[] = {0x0b, 0x02, 0x80, 'n', 'o', 't', 0x03};  // Brotli of "not"
  // One good entry is copied from the real resources and one holds data that unpacks to something
  // other than a PNG. Only the good icon survives, so one bad file does not cost the others.
  std::vector<EmbeddedFile> entries;
  const EmbeddedFile* good = find_embedded(SHELL_RESOURCES, "/icons/16.png");
  ASSERT_NE(good, nullptr);
  entries.push_back(*good);
  entries.push_back({"/icons/32.png", junk, sizeof junk, 3});
  auto icons = load_window_icon(EmbeddedTable{entries.data(), entries.size()});
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(gdk_pixbuf_get_width(icons[0].get()), 16);
}
