#pragma once
// A real small filesystem for one child process: a user and mount namespace
// of its own (what an ordinary user may make on Debian) with a fresh tmpfs
// over a folder, read-only or writable. It gives what no file mode can give
// root: a folder that refuses every write, and a disk that is really full.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmira::testing {

struct OwnMount {
  std::size_t size_kib = 64;
  bool read_only = false;
};

namespace own_mount_detail {
inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace own_mount_detail

// Exit status of a child that could not have the namespace.
inline constexpr int kNoOwnMount = 77;

// Runs `body` in a forked child whose `folder` (an existing folder) shows a
// new tmpfs as `mount` says, with the child's standard error going to
// `stderr_file`. The child keeps its user id and ends with `body`'s result.
// Returns that exit status, or none when the system gives this user no
// namespace of its own (the caller skips). Only the child may call code
// that must not run twice; it never returns into the test.
inline std::optional<int> run_with_own_mount(const std::filesystem::path& folder, const OwnMount& mount,
                                             const std::filesystem::path& stderr_file,
                                             const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoOwnMount);
    using own_mount_detail::write_text;
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      ::_exit(kNoOwnMount);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoOwnMount);
    const std::string options = "size=" + std::to_string(mount.size_kib) + "k,mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", mount.read_only ? MS_RDONLY : 0, options.c_str()) != 0)
      ::_exit(kNoOwnMount);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(kNoOwnMount);
    ::close(err);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == kNoOwnMount) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace velmira::testing
