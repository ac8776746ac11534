#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <sys/stat.h>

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
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > LOG_SIZE_CAP) ::unlink(path.c_str());
  // The log is the user's alone, and a link in its place is never followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  write_whole(fd, line);
  ::close(fd);
}

}  // namespace velmira
