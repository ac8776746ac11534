#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/append_failures.hpp"
#include "platform/folders.hpp"
#include "platform/write_all.hpp"

namespace velmira {
namespace {

constexpr off_t LOG_SIZE_CAP = 1'000'000;

// Lines about single utterances are too frequent for the file.
bool console_only(std::string_view text) {
  for (std::string_view marker : {"Final id=", "preview id=", "[translate] id="})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// One write per line, so lines of concurrent callers stay whole.
void write_whole(int fd, const std::string& bytes) { (void)write_all(fd, bytes); }

// Never destroyed: detached workers may still log while the process exits.
AppendFailures& log_failures() {
  static AppendFailures* failures = new AppendFailures("[log]");
  return *failures;
}

// Held from the size check to the end of the append, so that a line cut
// back after a failed write takes no other thread's line with it.
std::mutex& log_file_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

void print_line(std::string_view text) { write_whole(STDOUT_FILENO, std::string(text) + '\n'); }

void print_error_line(std::string_view text) { write_whole(STDERR_FILENO, std::string(text) + '\n'); }

std::filesystem::path log_file_path() {
  auto dir = temp_dir();
  return dir ? *dir / "velmira.log" : std::filesystem::path();
}

void log_line(std::string_view text) {
  print_line(text);
  if (console_only(text)) return;
  std::string line(text);
  line += '\n';

  const std::string path = log_file_path().string();
  if (path.empty()) return;  // no private folder: the line was printed only
  // The cap holds the file with the line in it: a line larger than the cap
  // by itself stays on standard output.
  if (line.size() > LOG_SIZE_CAP) {
    log_failures().failed(path, fmt::format("a line longer than the log's cap of {} bytes", LOG_SIZE_CAP));
    return;
  }
  std::lock_guard<std::mutex> lock(log_file_mutex());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_size + static_cast<off_t>(line.size()) > LOG_SIZE_CAP)
    ::unlink(path.c_str());
  // The log is the user's alone, and a link in its place is never followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_failures().failed(path, std::system_category().message(errno));
    return;
  }
  Status written = append_whole(fd, line);
  ::close(fd);
  if (written)
    log_failures().succeeded();
  else
    log_failures().failed(path, written.error());
}

}  // namespace velmira
