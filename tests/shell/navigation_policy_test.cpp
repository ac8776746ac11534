#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_folder.hpp"

using namespace velmira;
using velmira::testing::TempFolder;

TEST(NavigationPolicy, OnlyOwnPagesAndBlobs) {
  const std::pair<const char*, NavigationDecision> cases[] = {
      {"app://localhost/index.html", NavigationDecision::Allow},
      {"app://localhost/other.html#x", NavigationDecision::Allow},
      {"blob:app://localhost/6f1c", NavigationDecision::Allow},
      {"app://localhost", NavigationDecision::Refuse},
      {"app://localhost.evil.org/index.html", NavigationDecision::Refuse},
      {"https://example.org/", NavigationDecision::Refuse},
      {"http://localhost/index.html", NavigationDecision::Refuse},
      {"file:///etc/passwd", NavigationDecision::Refuse},
      {"data:text/html,<p>x</p>", NavigationDecision::Refuse},
      {"about:blank", NavigationDecision::Refuse},
      {"javascript:alert(1)", NavigationDecision::Refuse},
  };
  for (const auto& [uri, decision] : cases) EXPECT_EQ(decide_navigation(uri), decision) << uri;
}

TEST(NavigationPolicy, BlobsAreDownloadsOfTheMainFrameOnly) {
  struct Case {
    const char* uri;
    bool main_frame, can_show;
    NavigationDecision decision;
  };
  // An own page that can be shown is allowed in any frame. A response that cannot be shown is
  // downloaded only in the main frame and refused in subframes. A blob is always a download in the
  // main frame, even when showable, and always refused elsewhere.
  const Case cases[] = {
      {"app://localhost/index.html", true, true, NavigationDecision::Allow},
      {"app://localhost/index.html", false, true, NavigationDecision::Allow},
      {"app://localhost/data.bin", true, false, NavigationDecision::Download},
      {"app://localhost/data.bin", false, false, NavigationDecision::Refuse},
      {"blob:app://localhost/6f1c", true, true, NavigationDecision::Download},
      {"blob:app://localhost/6f1c", true, false, NavigationDecision::Download},
      {"blob:app://localhost/6f1c", false, true, NavigationDecision::Refuse},
      {"blob:app://localhost/6f1c", false, false, NavigationDecision::Refuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decide_response(c.uri, c.main_frame, c.can_show), c.decision)
        << c.uri << " main frame " << c.main_frame << " can show " << c.can_show;
}

TEST(NavigationPolicy, NewWindowLinksWithinTheOpenersScope) {
  const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (const char* yes : {"https://example.org/a", "HTTP://example.org", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(opens_in_browser(yes, scope)) << yes;
  for (const char* no : {"file:///etc/passwd", "app://localhost/index.html", "ftp://x", "javascript:1", "https:/",
                         "smb://host/share", ""})
    EXPECT_FALSE(opens_in_browser(no, scope)) << no;
}

// The third argument lists paths already claimed by downloads not yet written; they count as taken
// just like files on disk. In the third check, notes.txt and notes (2).txt are claimed and notes
// (1).txt exists, so the first free number is 3.
TEST(DownloadNames, ANameClaimedByADownloadNotYetWrittenIsTaken) {
  TempFolder tmp;
  const auto& d = tmp.path();
  EXPECT_EQ(unique_download_path(d, "notes.txt", {d / "notes.txt"}), d / "notes (1).txt");
  EXPECT_EQ(unique_download_path(d, "notes.txt", {d / "notes.txt", d / "notes (1).txt"}), d / "notes (2).txt");
  std::ofstream(d / "notes (1).txt") << "x";
  EXPECT_EQ(unique_download_path(d, "notes.txt", {d / "notes.txt", d / "notes (2).txt"}), d / "notes (3).txt");
  // A claim elsewhere does not take the name here.
  EXPECT_EQ(unique_download_path(d, "other.txt", {d / "x" / "other.txt"}), d / "other.txt");
}

TEST(DownloadNames, FreeNamesInTheFolderOnly) {
  TempFolder tmp;
  const auto& d = tmp.path();
  // The counter goes before the last extension, "transcript (2).txt". A name with no extension, or
  // only a leading dot such as ".hidden", gets the counter at the end.
  EXPECT_EQ(unique_download_path(d, "transcript.txt"), d / "transcript.txt");
  std::ofstream(d / "transcript.txt") << "x";
  std::ofstream(d / "transcript (1).txt") << "x";
  EXPECT_EQ(unique_download_path(d, "transcript.txt"), d / "transcript (2).txt");
  std::ofstream(d / "README") << "x";
  EXPECT_EQ(unique_download_path(d, "README"), d / "README (1)");
  std::ofstream(d / ".hidden") << "x";
  EXPECT_EQ(unique_download_path(d, ".hidden"), d / ".hidden (1)");
  // Whatever the page suggests, the file lands in the folder itself.
  EXPECT_EQ(unique_download_path(d, "../../etc/cron.d/job"), d / "job");
  // Backslashes count as separators too, so only the final component "x.txt" is kept.
  EXPECT_EQ(unique_download_path(d, "..\\..\\x.txt"), d / "x.txt");
  // Names that leave no usable final component, such as "..", an empty string or a trailing slash,
  // fall back to "download".
  EXPECT_EQ(unique_download_path(d, ".."), d / "download");
  EXPECT_EQ(unique_download_path(d, ""), d / "download");
  EXPECT_EQ(unique_download_path(d, "dir/"), d / "download");
}

// The AMD string contains "LLVM" yet counts as hardware, so that word alone does not mark a
// software renderer.
TEST(SoftwareRenderer, RecognisedByTheRendererString) {
  for (const char* sw : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer", "Mesa swrast"})
    EXPECT_TRUE(is_software_renderer(sw)) << sw;
  for (const char* hw : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "NVIDIA GeForce RTX 3060/PCIe/SSE2",
                         "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)"})
    EXPECT_FALSE(is_software_renderer(hw)) << hw;
}
