#include "platform/self_exec.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmira {
namespace {

// The command line the process was started with, as the kernel keeps it:
// the words before a loader changed what main sees.
std::vector<std::string> started_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\0', at);
    words.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

}  // namespace

void exec_self(char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return;
  // The running file itself, not argv[0], which may be a bare name on PATH;
  // by its real path, since the process takes its name (ps, top) from the
  // file it runs and "/proc/self/exe" would name it "exe".
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';

  std::size_t argc = 0;
  while (argv[argc] != nullptr) ++argc;
  const std::vector<std::string> started = started_command_line();
  if (started.size() == argc) {
    ::execv(path, argv);
    return;
  }
  // Started through the dynamic loader ("ld.so ./program ..."): the running
  // file is the loader, and the words before the program's arguments are the
  // loader's own (its options, the program's path). The same command line
  // starts this program again. Anything else is not ours to guess: then no
  // new start.
  if (started.size() < argc) return;
  const std::size_t offset = started.size() - argc;
  for (std::size_t i = 1; i < argc; ++i)
    if (started[offset + i] != argv[i]) return;
  std::vector<char*> words;
  for (const std::string& w : started) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  ::execv(path, words.data());
}

}  // namespace velmira
