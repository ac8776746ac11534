#include "core/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/process_values.hpp"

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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace velmira
