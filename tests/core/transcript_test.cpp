#include "core/transcript.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "core/process_values.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/own_mount.hpp"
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

// A disk that fills up in the middle of a line: the piece that got in is
// taken out again, so the file holds whole lines only and the next line
// does not stick to a piece of this one; the failure is told once, and
// again after a success.
TEST(Transcript, ALineCutShortByAFullDiskLeavesNoPiece) {
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  // Well above what the captured standard error holds: the limit counts
  // the capture's file too.
  const std::string earlier = "[15:32:45] #1 (en) " + std::string(65536, 'a') + "\n";
  append_transcript_line(earlier);
  const auto file = today_file(tmp.path());
  const std::string told = "[transcript] cannot append to " + file.string() + ": File too large\n";
  ::testing::internal::CaptureStderr();
  {
    velmira::testing::FileSizeLimit limit(earlier.size() + 12);  // room for "[15:32:46] #" only
    append_transcript_line("[15:32:46] #2 (en) hello world\n");
    append_transcript_line("[15:32:47] #3 (en) hello world\n");
  }
  EXPECT_EQ(read_file(file), earlier);
  append_transcript_line("[15:32:49] #4 (en) hello world\n");
  EXPECT_EQ(read_file(file), earlier + "[15:32:49] #4 (en) hello world\n");
  {
    velmira::testing::FileSizeLimit limit(read_file(file).size() + 12);
    append_transcript_line("[15:32:50] #5 (en) hello world\n");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, told + told) << "once before the success, once after it";
  EXPECT_EQ(read_file(file), earlier + "[15:32:49] #4 (en) hello world\n");
}

// Each kind of failure is told once until an append succeeds, however
// often it recurs, also when kinds alternate: a full device (the day's file
// leads to /dev/full), and a file that cannot be opened for writing (a
// folder in its place).
TEST(Transcript, FailuresAreToldOncePerKindUntilAnAppendSucceeds) {
  namespace fs = std::filesystem;
  TempFolder tmp;
  TRANSCRIPT_DIR.set(tmp.path());
  const auto file = today_file(tmp.path());
  const auto full_device = [&] {
    fs::remove_all(file);
    fs::create_symlink("/dev/full", file);
  };
  const auto folder_in_place = [&] {
    fs::remove_all(file);
    fs::create_directory(file);
  };
  const std::string full = "[transcript] cannot append to " + file.string() + ": No space left on device\n";
  const std::string folder = "[transcript] cannot append to " + file.string() + ": Is a directory\n";
  ::testing::internal::CaptureStderr();
  full_device();
  append_transcript_line("[10:00:00] #1 (en) one\n");
  append_transcript_line("[10:00:01] #2 (en) two\n");
  folder_in_place();
  append_transcript_line("[10:00:02] #3 (en) three\n");
  append_transcript_line("[10:00:03] #4 (en) four\n");
  full_device();
  append_transcript_line("[10:00:04] #5 (en) five\n");
  const std::string before_success = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(before_success, full + folder) << before_success;

  fs::remove(file);
  append_transcript_line("[10:00:05] #6 (en) six\n");
  EXPECT_EQ(read_file(file), "[10:00:05] #6 (en) six\n");
  ::testing::internal::CaptureStderr();
  full_device();
  append_transcript_line("[10:00:06] #7 (en) seven\n");
  const std::string after_success = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(after_success, full) << after_success;
}

// On a really full disk (a small filesystem of the test's own) a line that
// only partly fits is taken out again, and once there is room the next line
// starts on a line of its own; in a read-only folder every line is lost,
// but not without a word. The appends run in a child that has the
// filesystem; it leaves copies of the day's file outside it.
TEST(Transcript, OnAFullDiskOrAReadOnlyFolderLinesAreWholeOrAbsent) {
  namespace fs = std::filesystem;
  TempFolder tmp;
  const fs::path dir = tmp.path() / "transcripts";
  fs::create_directory(dir);
  TRANSCRIPT_DIR.set(dir);
  const fs::path err = tmp.path() / "stderr.txt";
  const std::string first = "[15:32:45] #1 (en) " + std::string(80, 'a') + "\n";
  const std::string cut = "[15:32:46] #2 (en) " + std::string(5000, 'b') + "\n";  // more than the page left
  const std::string later = "[15:32:49] #3 (en) hello world\n";

  std::optional<int> full = velmira::testing::run_with_own_mount(dir, {.size_kib = 64}, err, [&] {
    append_transcript_line(first);
    {
      std::ofstream filler(dir / "filler", std::ios::binary);  // takes every page that is left
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    append_transcript_line(cut);
    append_transcript_line(cut);
    velmira::testing::write_file(tmp.path() / "while-full.txt", read_file(today_file(dir)));
    fs::remove(dir / "filler");
    append_transcript_line(later);
    velmira::testing::write_file(tmp.path() / "with-room.txt", read_file(today_file(dir)));
    return 0;
  });
  if (!full) GTEST_SKIP() << "no user and mount namespace of our own here";
  ASSERT_EQ(*full, 0);
  EXPECT_EQ(read_file(tmp.path() / "while-full.txt"), first);
  EXPECT_EQ(read_file(tmp.path() / "with-room.txt"), first + later);
  EXPECT_EQ(read_file(err), "[transcript] cannot append to " + today_file(dir).string() + ": No space left on device\n");

  std::optional<int> read_only = velmira::testing::run_with_own_mount(dir, {.read_only = true}, err, [&] {
    append_transcript_line(first);
    append_transcript_line(later);
    return fs::exists(today_file(dir)) ? 1 : 0;
  });
  ASSERT_TRUE(read_only.has_value());
  EXPECT_EQ(*read_only, 0);
  EXPECT_EQ(read_file(err), "[transcript] cannot append to " + today_file(dir).string() + ": Read-only file system\n");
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
