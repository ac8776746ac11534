/*
 * Resolves the XDG data home, a private temporary folder, owner-only folder creation and the
 * download folder. A folder in a shared place is taken only when stat shows a directory owned by
 * the effective user with no group or other permission bits.
 */
#include "platform/folders.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.hpp"

namespace velmira {
namespace fs = std::filesystem;

std::optional<fs::path> user_data_home() {
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env_var("HOME"); home && fs::path(*home).is_absolute())
    return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir() {
  auto base = user_data_home();
  if (!base) return std::nullopt;
  return *base / APP_IDENTIFIER;
}

std::optional<fs::path> local_app_data_dir() { return roaming_app_data_dir(); }

namespace {

// A folder that only we may enter. The system temporary folder is shared by
// every user, so a folder there is taken only when it is not a link.
bool private_folder_of_ours(const fs::path& p, bool follow_link) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link planted in the shared temp folder fails
  // the directory test.
  const int r = follow_link ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<fs::path> temp_dir() {
  if (auto run = env_var("XDG_RUNTIME_DIR"); run && fs::path(*run).is_absolute() && private_folder_of_ours(*run, true))
    return fs::path(*run);
  std::error_code ec;
  const fs::path system = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  fs::path ours = system / ("velmira-" + std::to_string(::geteuid()));
  ::mkdir(ours.c_str(), 0700);  // an existing one is checked below
  if (!private_folder_of_ours(ours, false)) return std::nullopt;
  return ours;
}

void create_private_dirs(const fs::path& path, std::error_code& ec) {
  ec.clear();
  fs::path made;
  // Iterating a path yields its parts, so /a/b makes /, /a and /a/b in turn; parts that already
  // exist are accepted and keep their mode.
  for (const fs::path& part : path) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    ec.assign(errno, std::generic_category());
  }
}

std::optional<fs::path> downloads_dir() {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return fs::path(d);
  if (auto home = env_var("HOME"); home && fs::path(*home).is_absolute()) {
    fs::path dl = fs::path(*home) / "Downloads";
    std::error_code ec;
    return fs::is_directory(dl, ec) ? dl : fs::path(*home);
  }
  return std::nullopt;
}

}  // namespace velmira
