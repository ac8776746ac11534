#include "translate/text_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "platform/env.hpp"

namespace velmira {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
// as "<what> at line 1 column 2".
std::string parse_error_text(const nlohmann::json::parse_error& e) {
  static const std::regex form(R"(parse error at line (\d+), column (\d+): (.*)$)");
  std::cmatch m;
  if (std::regex_search(e.what(), m, form)) return fmt::format("{} at line {} column {}", m[3].str(), m[1].str(), m[2].str());
  return e.what();
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO under the file's name is refused at once
  // instead of waiting for a writer; a regular file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{fmt::format("{} is not a regular file", path.string())};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error{errno_text(err)};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return Error{"stream did not contain valid UTF-8"};
  return text;
}

Result<nlohmann::ordered_json> parse_json(const std::string& text) {
  try {
    return parse_bounded_json<nlohmann::ordered_json>(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Error{parse_error_text(e)};
  } catch (const JsonTooDeep& e) {
    return Error{e.what()};
  }
}

}  // namespace velmira
