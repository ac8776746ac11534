#include "core/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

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
  if (fd < 0) return;
  (void)write_all(fd, line);  // an error ends the writing; the rest of the line is lost
  ::fsync(fd);
  ::close(fd);
}

}  // namespace velmira
