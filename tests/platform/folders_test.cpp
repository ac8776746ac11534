/*
 * Tests folder lookup. The data folders come from an absolute XDG_DATA_HOME, or else
 * HOME/.local/share, with the application folder appended. temp_dir takes XDG_RUNTIME_DIR only
 * when it is closed to others; otherwise it uses a 0700 folder under TMPDIR named after the
 * effective uid. create_private_dirs makes missing folders 0700. These tests change the process
 * environment, and the temporary-folder test restores TMPDIR afterwards.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_folder.hpp"

using namespace velmira;

TEST(Folders, XdgDataHomeThenHomeLocalShare) {
  setenv("XDG_DATA_HOME", "/data/home", 1);
  setenv("HOME", "/home/someone", 1);
  // Local and roaming resolve to the same folder here.
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/data/home/com.vornik.velmira"));
  EXPECT_EQ(local_app_data_dir(), roaming_app_data_dir());
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored, as XDG says
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/home/someone/.local/share/com.vornik.velmira"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_data_home(), std::filesystem::path("/home/someone/.local/share"));
  unsetenv("HOME");
  // With neither variable set, no folder can be derived, so the result is nullopt.
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
}

namespace fs = std::filesystem;

// Masking keeps only the permission bits, so file-type bits never affect the comparisons.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Without a session run-time folder, the temporary folder is our own folder
// under TMPDIR, made 0700.
TEST(Folders, TempDirIsOurOwnFolderUnderTmpdir) {
  velmira::testing::TempFolder tmp;
  const char* tmpdir_before = std::getenv("TMPDIR");
  const std::string saved = tmpdir_before ? tmpdir_before : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // For example, effective uid 1000 gives tmp/velmira-1000.
  const fs::path ours = tmp.path() / ("velmira-" + std::to_string(::geteuid()));
  EXPECT_EQ(temp_dir(), ours);
  EXPECT_EQ(mode_of(ours), fs::perms::owner_all);
  // The second call finds the folder already there and returns the same path.
  EXPECT_EQ(temp_dir(), ours);  // found again
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);  // open to others (0755): not taken
  EXPECT_EQ(temp_dir(), ours);
  // With the folder now 0700, it is accepted as the run-time folder and returned as is.
  fs::permissions(tmp.path(), fs::perms::owner_all);
  EXPECT_EQ(temp_dir(), tmp.path());
  unsetenv("XDG_RUNTIME_DIR");
  if (tmpdir_before)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(Folders, CreatePrivateDirsMakesEveryMissingFolder0700) {
  velmira::testing::TempFolder tmp;
  // The parent is set to 0750 so the test can check that it is left unchanged.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path leaf = tmp.path() / "a" / "b" / "transcripts";
  std::error_code ec;
  create_private_dirs(leaf, ec);
  EXPECT_FALSE(ec) << ec.message();
  // Every level created, not only the leaf, is 0700.
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", leaf}) EXPECT_EQ(mode_of(p), fs::perms::owner_all) << p;
  // An existing folder above is left as it was.
  EXPECT_EQ(mode_of(tmp.path()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // An existing transcripts folder of ours is closed to others as well.
  fs::permissions(leaf, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // A second call on the existing leaf succeeds and narrows its mode.
  create_private_dirs(leaf, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(leaf), fs::perms::owner_all);

  velmira::testing::write_file(tmp.path() / "file", "x");
  create_private_dirs(tmp.path() / "file", ec);
  // An existing path that is a file gives not_a_directory.
  EXPECT_EQ(ec, std::errc::not_a_directory);
  create_private_dirs(tmp.path() / "file" / "below", ec);
  // Only some error is required here; the exact code is not checked.
  EXPECT_TRUE(ec);
}
