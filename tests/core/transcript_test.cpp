#include "core/transcript.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "core/process_values.hpp"
#include "tests/support/temp_folder.hpp"

using namespace velmira;
using velmira::testing::read_file;
using velmira::testing::TempFolder;

namespace {
void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}
std::filesystem::path today_file(const std::filesystem::path& dir) {
  return dir / transcript_file_name(std::chrono::system_clock::now());
}
}  // namespace

// The places a fall-back would pick are ready and watched: the working
// folder (a relative or empty path) and the usual transcripts folder.
TEST(Transcript, NothingIsWrittenBeforeTheFolderIsSet) {
  namespace fs = std::filesystem;
  TempFolder tmp;
  const fs::path usual = tmp.path() / "data" / "com.vornik.velmira" / "transcripts";
  fs::create_directories(usual);
  setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  const fs::path cwd_before = fs::current_path();
  fs::current_path(tmp.path());
  append_transcript_line("[10:00:00] lost\n");
  fs::current_path(cwd_before);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    if (!entry.is_directory()) files.push_back(entry.path());
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST(Transcript, AppendsLinesToTheDaysFile) {
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  append_transcript_line("[10:00:00] one\n");
  append_transcript_line("");
  append_transcript_line("[10:00:01] two\n");
  auto file = today_file(tmp.path());
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(transcript-\d{4}-\d{2}-\d{2}\.txt)")));
  EXPECT_EQ(read_file(file), "[10:00:00] one\n[10:00:01] two\n");
  // What was said is the user's alone.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Transcript, EmptyLineCreatesTheFile) {
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  append_transcript_line("");
  EXPECT_TRUE(std::filesystem::exists(today_file(tmp.path())));
  EXPECT_EQ(std::filesystem::file_size(today_file(tmp.path())), 0u);
}

// The file is chosen by the local date at the moment of the append: two time
// zones 26 hours apart are always on two different local days.
TEST(Transcript, AppendsOnTwoLocalDaysGoToTwoFiles) {
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  set_tz("UTC-14");
  auto east = today_file(tmp.path());
  append_transcript_line("[23:59:59] east\n");
  set_tz("UTC+12");
  auto west = today_file(tmp.path());
  append_transcript_line("[23:59:59] west\n");
  ASSERT_NE(east, west);
  EXPECT_EQ(read_file(east), "[23:59:59] east\n");
  EXPECT_EQ(read_file(west), "[23:59:59] west\n");
}

TEST(Transcript, DeletedFolderLosesLinesUntilItExistsAgain) {
  TempFolder tmp;
  auto dir = tmp.path() / "transcripts";
  std::filesystem::create_directories(dir);
  TRANSCRIPT_DIR.set(dir);
  std::filesystem::remove_all(dir);
  append_transcript_line("lost\n");
  EXPECT_FALSE(std::filesystem::exists(dir));  // never created here
  std::filesystem::create_directories(dir);
  append_transcript_line("kept\n");
  EXPECT_EQ(read_file(today_file(dir)), "kept\n");
}

TEST(Transcript, ConcurrentAppendsKeepEveryLineWhole) {
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) append_transcript_line("[t" + std::to_string(t) + "] " + std::string(200, 'a' + t) + "\n");
    });
  for (auto& th : threads) th.join();
  std::string all = read_file(today_file(tmp.path()));
  std::regex line(R"(\[t(\d)\] ([a-d])\2{199}\n)");
  size_t lines = 0;
  for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, 200u);
  EXPECT_EQ(all.size(), 200u * 206u);
}

TEST(Transcript, PoisonedLockIsUsedLikeASoundOne) {
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  try {
    auto g = TRANSCRIPT_FILE_LOCK.lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(TRANSCRIPT_FILE_LOCK.is_poisoned());
  append_transcript_line("still\n");
  EXPECT_EQ(read_file(today_file(tmp.path())), "still\n");
}

TEST(Transcript, LocalTimeStamp) {
  EXPECT_TRUE(std::regex_match(local_time_hms(), std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")));
}
