/*
 * Tests take_instance_lock, which returns Taken, HeldElsewhere or Unavailable for a lock file
 * path. A forked child holds the lock while the parent tries it, then exits without releasing it,
 * to show the lock ends with its process. Folder gives each test a fresh directory from mkdtemp
 * and removes it afterwards.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmira;
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path path;
  Folder() {
    std::string t = (fs::temp_directory_path() / "instance-lock-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    path = mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(path); }
};

// The flags of this process's descriptor open on `path`, or -1.
int descriptor_flags(const fs::path& path) {
  // Each /proc/self/fd entry links to the file its descriptor has open, and F_GETFD reads that
  // descriptor's flags.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return fcntl(std::stoi(e.path().filename().string()), F_GETFD);
  }
  return -1;
}

}  // namespace

TEST(InstanceLock, OneHolderAtATimeUntilItEnds) {
  Folder dir;
  const fs::path lock = dir.path / "app.lock";
  // The child reports over `ready`, then blocks on `done`, so the lock stays held until the parent
  // has tried it.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char taken = take_instance_lock(lock) == InstanceLock::Taken ? 'y' : 'n';
    (void)!write(ready[1], &taken, 1);
    char c;
    (void)!read(done[0], &c, 1);
    // _exit skips the test framework's teardown in the child and leaves the lock to process exit
    // alone.
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  EXPECT_EQ(taken, 'y');
  EXPECT_EQ(take_instance_lock(lock), InstanceLock::HeldElsewhere);
  // The holder ends without a word (as a crash would): the lock is free.
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(take_instance_lock(lock), InstanceLock::Taken);
  // Now held by this process, closed to others and to the programs it starts.
  EXPECT_EQ(take_instance_lock(lock), InstanceLock::HeldElsewhere);
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int flags = descriptor_flags(lock);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(InstanceLock, ALinkInItsPlaceIsNotFollowed) {
  Folder dir;
  const fs::path target = dir.path / "target";
  { std::ofstream(target) << "keep"; }
  const fs::path lock = dir.path / "app.lock";
  // With a symlink at the lock path, the result is Unavailable, and the target is neither left
  // open nor changed.
  fs::create_symlink(target, lock);
  EXPECT_EQ(take_instance_lock(lock), InstanceLock::Unavailable);
  EXPECT_EQ(descriptor_flags(target), -1);
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST(InstanceLock, AMissingFolderIsUnavailable) {
  Folder dir;
  // A missing parent folder is not created; the lock is just Unavailable.
  EXPECT_EQ(take_instance_lock(dir.path / "missing" / "app.lock"), InstanceLock::Unavailable);
}
