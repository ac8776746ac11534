/*
 * Wraps a descriptor opened exclusively at a partial path, with owned_ recording whether the file
 * on disk is still this object's to delete. write and sync act directly on the descriptor.
 * move_to, keep and discard each close it and settle ownership, and the destructor runs discard,
 * so the file is removed unless it was renamed into place or kept. still_at_path compares the
 * descriptor's device and inode with whatever the path names now, so a file that took the name is
 * neither moved nor deleted.
 */
#include "models/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/write_all.hpp"

namespace velmira {

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number);
}

Result<PartialFile> PartialFile::create(const std::filesystem::path& path) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is unlinked itself and not followed. If the unlink
  // fails, O_EXCL makes the open fail with the error.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error{system_error_text(errno)};
  return PartialFile(path, fd);
}

// The moved-from object gets fd -1 and no ownership, so its destructor neither closes nor deletes
// anything.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

PartialFile::~PartialFile() { discard(); }

void PartialFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status PartialFile::write(std::string_view bytes) { return write_all(fd_, bytes); }

Status PartialFile::sync() {
  if (::fsync(fd_) != 0) return Status::failure(system_error_text(errno));
  return ok_status();
}

Status PartialFile::move_to(const std::filesystem::path& target, bool keep_on_failure) {
  // Only what this object wrote goes into place: if something else now
  // stands at the partial name, it is left alone.
  if (!still_at_path()) {
    close_fd();
    owned_ = false;
    return Status::failure(path_.string() + " was replaced while it was written");
  }
  close_fd();
  std::error_code ec;
  std::filesystem::rename(path_, target, ec);
  if (ec) {
    // When keep_on_failure is false, owned_ stays true and the destructor later deletes the
    // partial file.
    if (keep_on_failure) owned_ = false;
    return Status::failure(ec.message());
  }
  owned_ = false;
  return ok_status();
}

bool PartialFile::still_at_path() const {
  struct stat ours {}, there {};
  if (fd_ < 0 || ::fstat(fd_, &ours) != 0) return false;
  // lstat, so a symbolic link placed at the name has a different inode and compares as replaced.
  return ::lstat(path_.c_str(), &there) == 0 && ours.st_dev == there.st_dev && ours.st_ino == there.st_ino;
}

void PartialFile::keep() {
  close_fd();
  owned_ = false;
}

void PartialFile::discard() {
  // A file that took our name while we wrote is someone else's: left alone.
  const bool replaced = fd_ >= 0 && !still_at_path();
  close_fd();
  if (replaced) owned_ = false;
  if (!owned_) return;
  owned_ = false;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace velmira
