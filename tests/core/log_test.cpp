#include "core/log.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/signals.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/temp_folder.hpp"

using namespace velmira;
using velmira::testing::read_file;
using velmira::testing::TempFolder;
using velmira::testing::write_file;

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// The log goes to a folder inside the test's own: the system temporary
// folder points there, and there is no desktop session's run-time folder
// (cases that want one set it). The environment is restored afterwards.
class LogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) saved_[name] = v;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        unsetenv(name);
      else
        setenv(name, it->second.c_str(), 1);
    }
  }
  // Our own folder under the system temporary folder.
  fs::path private_dir() const { return tmp.path() / ("velmira-" + std::to_string(::geteuid())); }
  TempFolder tmp;

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(LogLine, WritesStdoutAndTheLogFile) {
  ::testing::internal::CaptureStdout();
  log_line("[model] first");
  log_line("[ui] second");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[model] first\n[ui] second\n");
  EXPECT_EQ(log_file_path(), private_dir() / "velmira.log");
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

// The cap counts the line being appended: the file never grows past it.
TEST_F(LogLine, SizeCapDeletesOnlyPastOneMillionBytes) {
  write_file(log_file_path(), std::string(999'995, 'a'));
  log_line("kept");  // exactly 1,000,000 bytes with it
  EXPECT_EQ(std::filesystem::file_size(log_file_path()), 1'000'000u);

  write_file(log_file_path(), std::string(999'996, 'a'));
  log_line("fresh");  // one byte too many with it
  EXPECT_EQ(read_file(log_file_path()), "fresh\n");

  write_file(log_file_path(), std::string(1'000'001, 'a'));
  log_line("fresh");
  EXPECT_EQ(read_file(log_file_path()), "fresh\n");
}

// A line larger than the cap by itself (the page may log anything) stays
// on standard output; the file keeps what it had, and standard error tells
// it once.
TEST_F(LogLine, ALineLargerThanTheCapStaysOutOfTheFile) {
  log_line("[ui] earlier");
  const std::string huge = "[ui] " + std::string(4'000'000, 'x');
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  log_line(huge);
  log_line(huge);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), huge + "\n" + huge + "\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[log] cannot append to " + log_file_path().string() + ": a line longer than the log's cap of 1000000 bytes\n");
  EXPECT_EQ(read_file(log_file_path()), "[ui] earlier\n");
}

// A write cut short (here by a file size limit, as by a full disk) leaves
// no piece of the line; failures are told once per kind until a line gets
// in again, also when kinds alternate (a folder in the file's place cannot
// be opened).
TEST_F(LogLine, AFailedAppendLeavesNoPieceAndIsToldOncePerKind) {
  // Well above what the captured standard error holds: the limit counts
  // the capture's file too.
  const std::string earlier = "[ui] " + std::string(65536, 'a');
  log_line(earlier);
  const fs::path file = log_file_path();
  const std::string too_large = "[log] cannot append to " + file.string() + ": File too large\n";
  const std::string folder = "[log] cannot append to " + file.string() + ": Is a directory\n";
  const auto cut_short = [&](const std::string& line) {
    velmira::testing::FileSizeLimit limit(fs::file_size(file) + 6);  // room for "[ui] " and one more
    log_line(line);
  };
  const auto folder_in_place = [&](const std::string& line) {
    const std::string kept = read_file(file);
    fs::remove(file);
    fs::create_directory(file);
    log_line(line);
    fs::remove(file);
    write_file(file, kept);
  };
  ::testing::internal::CaptureStderr();
  cut_short("[ui] one");
  cut_short("[ui] two");
  folder_in_place("[ui] three");
  cut_short("[ui] four");
  EXPECT_EQ(read_file(file), earlier + "\n");
  log_line("[ui] five");
  EXPECT_EQ(read_file(file), earlier + "\n[ui] five\n");
  cut_short("[ui] six");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), too_large + folder + too_large);
  EXPECT_EQ(read_file(file), earlier + "\n[ui] five\n");
}

// Another user may not read the log, nor put anything in its place: the
// folder is 0700 and the file 0600 whatever the umask.
TEST_F(LogLine, TheLogIsTheUsersAlone) {
  struct Case {
    const char* name;
    const char* runtime_folder;  // under the test's folder; null: unset
    fs::perms runtime_mode;
    bool used;  // else our own folder under the system temporary folder
  };
  const Case cases[] = {
      {"session run-time folder", "run", fs::perms::owner_all, true},
      {"no run-time folder", nullptr, {}, false},
      {"run-time folder others may enter", "open", fs::perms::owner_all | fs::perms::others_exec, false},
  };
  const mode_t umask_before = ::umask(0);
  for (const Case& c : cases) {
    fs::path expected_dir = private_dir();
    if (c.runtime_folder) {
      const fs::path run = tmp.path() / c.runtime_folder;
      fs::create_directory(run);
      fs::permissions(run, c.runtime_mode);
      setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
      if (c.used) expected_dir = run;
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    log_line(std::string("[ui] ") + c.name);
    ASSERT_EQ(log_file_path(), expected_dir / "velmira.log") << c.name;
    EXPECT_EQ(read_file(log_file_path()), std::string("[ui] ") + c.name + "\n") << c.name;
    EXPECT_EQ(mode_of(log_file_path()), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    EXPECT_EQ(mode_of(expected_dir), fs::perms::owner_all) << c.name;
    fs::remove(log_file_path());
  }
  ::umask(umask_before);
}

TEST_F(LogLine, LinkAtTheLogPathIsNotFollowed) {
  const fs::path victim = tmp.path() / "victim.txt";
  write_file(victim, "mine\n");
  fs::create_directory(private_dir());
  fs::permissions(private_dir(), fs::perms::owner_all);
  fs::create_symlink(victim, private_dir() / "velmira.log");
  ::testing::internal::CaptureStdout();
  log_line("[ui] through the link?");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] through the link?\n");
  EXPECT_EQ(read_file(victim), "mine\n");
  EXPECT_TRUE(fs::is_symlink(private_dir() / "velmira.log"));
}

// Something in our folder's place under the shared temporary folder that is
// not a real folder of ours closed to others is never used: the line reaches
// standard output only.
TEST_F(LogLine, ForeignTemporaryFolderDropsTheLine) {
  const fs::path elsewhere = tmp.path() / "elsewhere";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"a link to a folder of ours", [](const fs::path& at, const fs::path& to) { fs::create_directory_symlink(to, at); }},
      {"a folder others may enter",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
       }},
      {"a folder of another user",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all);
         if (::chown(at.c_str(), 65534, 65534) != 0) fs::remove(at);  // only root can give a folder away
       }},
  };
  for (const Case& c : cases) {
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    c.plant(private_dir(), elsewhere);
    if (!fs::exists(fs::symlink_status(private_dir()))) continue;
    ::testing::internal::CaptureStdout();
    log_line("[ui] dropped");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] dropped\n") << c.name;
    EXPECT_EQ(log_file_path(), fs::path()) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "velmira.log")) << c.name;
    EXPECT_FALSE(fs::exists(private_dir() / "velmira.log")) << c.name;
    fs::remove_all(private_dir());
    fs::remove_all(elsewhere);
  }
}

// A TMPDIR that names a missing folder leaves no temporary folder: the line
// is printed and written nowhere else, and nothing is created.
TEST_F(LogLine, MissingTemporaryFolderDropsTheLine) {
  setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
  const std::string line = "[ui] nowhere " + std::to_string(::getpid()) + "-" + tmp.path().filename().string();
  ::testing::internal::CaptureStdout();
  log_line(line);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line + "\n");
  EXPECT_EQ(log_file_path(), fs::path());
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  // Not in the folders a fall-back would pick either (only read here).
  for (const fs::path& other : {fs::path("/tmp/velmira.log"), fs::path("/tmp") / ("velmira-" + std::to_string(::geteuid())) / "velmira.log"})
    EXPECT_EQ(read_file(other).find(line), std::string::npos) << other;
}

// A child writes one line to `fd` with no reader left on the other end of the
// pipe (the read end is closed before the child exists) and reports how it
// ended. Without `ignore_broken_pipe` it dies of SIGPIPE, which shows that the
// setup reaches the fault.
int status_after_write_to_closed_pipe(int fd, bool ignore, void (*write_line)()) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (ignore) ignore_broken_pipe();
    ::dup2(ends[1], fd);
    ::close(ends[1]);
    write_line();
    ::_exit(0);
  }
  ::close(ends[1]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(LogLine, ClosedConsoleOutputsLeaveTheProcessRunning) {
  struct Case {
    const char* name;
    int fd;
    void (*write_line)();
  };
  const Case cases[] = {
      {"log_line to standard output", STDOUT_FILENO, [] { log_line("[ui] nobody reads this"); }},
      {"print_error_line to standard error", STDERR_FILENO, [] { print_error_line("[ui] nor this"); }},
  };
  for (const Case& c : cases) {
    const int ignored = status_after_write_to_closed_pipe(c.fd, true, c.write_line);
    EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 0) << c.name << ": status " << ignored;
    const int fatal = status_after_write_to_closed_pipe(c.fd, false, c.write_line);
    EXPECT_TRUE(WIFSIGNALED(fatal) && WTERMSIG(fatal) == SIGPIPE) << c.name << ": status " << fatal;
  }
  // The surviving child went on to the log file; the other died before it.
  EXPECT_EQ(read_file(log_file_path()), "[ui] nobody reads this\n");
}
