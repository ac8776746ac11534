/*
 * Downloads one address by spawning the curl program. The address reaches curl through a
 * memory-file configuration on standard input. The body goes to the caller's descriptor as fd 3
 * and the response headers to a memory file as fd 4, each named through /proc/self/fd. After curl
 * exits with status 0, the header dump is fed line by line to ResponseHeadReader, whose head is
 * the result.
 */
#include "models/curl_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "models/download_limits.hpp"
#include "models/partial_file.hpp"
#include "platform/write_all.hpp"

// The current environment, passed unchanged to curl.
extern char** environ;

namespace velmira {
namespace {

// Descriptor numbers in the child; the -o and -D arguments name them.
constexpr int kBodyFd = 3;
constexpr int kHeaderFd = 4;

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A copy of `fd` above the standard and mapped numbers, so that mapping it
// in the child always clears its close-on-exec flag.
int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// The address as a curl configuration line: quoted, with \ and " escaped.
std::string config_text(const std::string& url) {
  std::string quoted;
  for (char c : url) {
    if (c == '\\' || c == '"') quoted += '\\';
    // CR and LF are dropped so the address cannot end the quoted line and start another
    // configuration line.
    if (c == '\n' || c == '\r') continue;
    quoted += c;
  }
  return "url = \"" + quoted + "\"\n";
}

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  // Reads from the start whatever the descriptor's current offset is.
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // a header dump is small; more is not ours to keep
  }
  return out;
}

}  // namespace

Result<ResponseHead> run_curl_tool(const std::string& url, int body_fd) {
  Fd config(::memfd_create("curl-config", MFD_CLOEXEC));
  Fd headers(::memfd_create("curl-headers", MFD_CLOEXEC));
  if (config.get() < 0 || headers.get() < 0) return Error{system_error_text(errno)};
  if (Status w = write_all(config.get(), config_text(url)); !w.ok()) return Error{w.error()};
  // Rewound so that curl reads the configuration from its beginning on standard input.
  if (::lseek(config.get(), 0, SEEK_SET) < 0) return Error{system_error_text(errno)};
  Fd config_high(high_copy(config.get()));
  Fd body_high(high_copy(body_fd));
  Fd headers_high(high_copy(headers.get()));
  if (config_high.get() < 0 || body_high.get() < 0 || headers_high.get() < 0) return Error{system_error_text(errno)};

  const LowSpeedLimit limit = download_low_speed_limit();
  // -q as the first argument makes curl skip the user's configuration file. Retries, the 15 s
  // connect timeout and the 1800 s total bound the download, and the speed limit aborts a transfer
  // slower than bytes_per_second for window seconds.
  std::vector<std::string> args = {"curl", "-q", "-sS", "-L", "--retry", "2", "--connect-timeout", "15",
                                   "--max-time", "1800",
                                   "--speed-limit", std::to_string(limit.bytes_per_second),
                                   "--speed-time", std::to_string(limit.window.count())};
  // For https addresses, redirects may only go to https; other addresses get no such limit.
  if (is_https(url)) args.insert(args.end(), {"--proto-redir", "=https"});
  // "--config -" makes curl read the url line from standard input, which is the configuration
  // memory file.
  args.insert(args.end(), {"-o", fmt::format("/proc/self/fd/{}", kBodyFd), "-D",
                           fmt::format("/proc/self/fd/{}", kHeaderFd), "--config", "-"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, config_high.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, body_high.get(), kBodyFd);
  posix_spawn_file_actions_adddup2(&actions, headers_high.get(), kHeaderFd);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Error{system_error_text(spawned)};
  int status = 0;
  // Waits for curl to end, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{system_error_text(errno)};
  }
  if (!WIFEXITED(status)) return Error{"curl was ended by a signal"};
  if (WEXITSTATUS(status) != 0) return Error{fmt::format("curl exited with status {}", WEXITSTATUS(status))};

  ResponseHeadReader reader;
  const std::string dump = read_all(headers.get());
  std::size_t start = 0;
  // Lines are split at LF; a trailing CR stays in the line fed to the reader.
  while (start < dump.size()) {
    std::size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    reader.feed(std::string_view(dump).substr(start, end - start));
    start = end + 1;
  }
  return reader.head();
}

}  // namespace velmira
