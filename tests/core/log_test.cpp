#include "core/log.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/signals.hpp"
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
