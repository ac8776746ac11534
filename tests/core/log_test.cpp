#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_folder.hpp"

using namespace velmira;
using velmira::testing::read_file;
using velmira::testing::TempFolder;
using velmira::testing::write_file;

class LogLine : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TMPDIR", tmp.path().c_str(), 1); }
  TempFolder tmp;
};

TEST_F(LogLine, WritesStdoutAndTheLogFile) {
  ::testing::internal::CaptureStdout();
  log_line("[model] first");
  log_line("[ui] second");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[model] first\n[ui] second\n");
  EXPECT_EQ(log_file_path(), tmp.path() / "velmira.log");
  EXPECT_EQ(read_file(log_file_path()), "[model] first\n[ui] second\n");
}

TEST_F(LogLine, UtteranceLinesReachStdoutOnly) {
  for (const char* text : {"[asr] Final id=3 text", "xx preview id=2 yy", "[translate] id=9 ok"}) {
    ::testing::internal::CaptureStdout();
    log_line(text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(text) + "\n");
  }
  log_line("[asr] final id=3 (other case is logged)");
  EXPECT_EQ(read_file(log_file_path()), "[asr] final id=3 (other case is logged)\n");
}

TEST_F(LogLine, SizeCapDeletesOnlyPastOneMillionBytes) {
  write_file(log_file_path(), std::string(1'000'000, 'a'));
  log_line("kept");
  EXPECT_EQ(std::filesystem::file_size(log_file_path()), 1'000'000u + 5u);

  write_file(log_file_path(), std::string(1'000'001, 'a'));
  log_line("fresh");
  EXPECT_EQ(read_file(log_file_path()), "fresh\n");
}

TEST(LogLineNoFolder, MissingTemporaryFolderIsSwallowed) {
  setenv("TMPDIR", "/nonexistent/velmira-no-such-dir", 1);
  ::testing::internal::CaptureStdout();
  log_line("still printed");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still printed\n");
}
