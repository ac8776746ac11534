#include "core/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/append_failures.hpp"
#include "core/process_values.hpp"
#include "platform/write_all.hpp"

namespace velmira {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Never destroyed: detached workers may still append while the process exits.
AppendFailures& transcript_failures() {
  static AppendFailures* failures = new AppendFailures("[transcript]");
  return *failures;
}

}  // namespace

std::string local_time_hms() {
  std::tm tm = local_tm(std::chrono::system_clock::now());
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string transcript_file_name(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  return fmt::format("transcript-{:04}-{:02}-{:02}.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void append_transcript_line(std::string_view line) {
  const std::filesystem::path* dir = TRANSCRIPT_DIR.get();
  if (dir == nullptr) return;
  // The day is the one at the moment of the append, not the line's stamp.
  const std::string path = (*dir / transcript_file_name(std::chrono::system_clock::now())).string();

  auto guard = TRANSCRIPT_FILE_LOCK.lock();  // a poisoned mark is ignored here
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);  // the user's alone
  if (fd < 0) {
    transcript_failures().failed(path, std::system_category().message(errno));
    return;
  }
  // A line is in the file whole or not at all (a full disk must not leave
  // a piece that the next line sticks to).
  Status written = append_whole(fd, line);
  ::fsync(fd);
  ::close(fd);
  if (written)
    transcript_failures().succeeded();
  else
    transcript_failures().failed(path, written.error());
}

}  // namespace velmira
