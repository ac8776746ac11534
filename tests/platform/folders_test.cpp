#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmira;

TEST(Folders, XdgDataHomeThenHomeLocalShare) {
  setenv("XDG_DATA_HOME", "/data/home", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/data/home/com.vornik.velmira"));
  EXPECT_EQ(local_app_data_dir(), roaming_app_data_dir());
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored, as XDG says
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/home/someone/.local/share/com.vornik.velmira"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_data_home(), std::filesystem::path("/home/someone/.local/share"));
  unsetenv("HOME");
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
}

TEST(Folders, TempDirFollowsTmpdir) {
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(temp_dir(), std::filesystem::path("/var/tmp"));
}
