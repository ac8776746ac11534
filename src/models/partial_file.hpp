#pragma once
// The file a download is written to before it is moved into place. It is
// deleted when dropped unless it was moved into place: a failed attempt never
// leaves a partial file behind, and the next attempt starts from byte 0.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace velmira {

class PartialFile {
 public:
  // Creates `path` anew for writing. Whatever stands there (a stale partial
  // file, a planted symbolic link) is removed first, never written through:
  // the file is opened with O_CREAT | O_EXCL | O_NOFOLLOW. A folder there is
  // left alone and fails the creation.
  static Result<PartialFile> create(const std::filesystem::path& path);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  ~PartialFile();

  Status write(std::string_view bytes);
  // Flushes the contents to disk.
  Status sync();
  // Closes the file and renames it to `target`, replacing an existing file.
  // Fails, touching nothing, when the partial name no longer names the file
  // this object wrote. On failure the partial file is kept only when
  // `keep_on_failure`.
  Status move_to(const std::filesystem::path& target, bool keep_on_failure);
  // Whether the partial name still names the open file (nothing replaced it).
  bool still_at_path() const;
  // Closes the file and leaves it on disk for the caller to move or delete.
  void keep();
  // Closes and deletes the file now.
  void discard();

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor (-1 once closed).
  int fd() const { return fd_; }

 private:
  PartialFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void close_fd();

  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = true;  // still ours to delete
};

// The system's text for the current errno.
std::string system_error_text(int error_number);

}  // namespace velmira
