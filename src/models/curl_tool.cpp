#include "models/curl_tool.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "models/partial_file.hpp"

extern char** environ;

namespace velmira {

Status run_curl_tool(const std::string& url, const std::filesystem::path& output) {
  std::vector<std::string> args = {"curl", "-L", "--retry", "2", "--connect-timeout", "15",
                                   "-o", output.string(), url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) return Status::failure(system_error_text(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::failure(system_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
  if (WIFEXITED(status)) return Status::failure(fmt::format("curl exited with status {}", WEXITSTATUS(status)));
  return Status::failure("curl was ended by a signal");
}

}  // namespace velmira
