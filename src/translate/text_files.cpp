#include "translate/text_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};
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
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Error{parse_error_text(e)};
  }
}

}  // namespace velmira
