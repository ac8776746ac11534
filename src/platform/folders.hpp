#pragma once
// Folders of the desktop: the application-data folders (XDG data home here,
// for both roaming and local data), the temporary folder and the downloads.
#include <filesystem>
#include <optional>
#include <system_error>

namespace velmira {

inline constexpr const char* APP_IDENTIFIER = "com.vornik.velmira";

// $XDG_DATA_HOME (default ~/.local/share) as an absolute path; unset when
// neither it nor HOME gives an absolute path.
std::optional<std::filesystem::path> user_data_home();
// user_data_home() joined with the identifier.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
// The temporary folder, private to the user: $XDG_RUNTIME_DIR when it names
// a folder of ours that nobody else may enter, else the folder
// "velmira-<uid>" under the system temporary folder (TMPDIR, else /tmp),
// made with mode 0700 on first use and used only when it is a real folder
// (no symbolic link) of ours that nobody else may enter. Unset when neither
// can be had, for example when TMPDIR names a missing folder.
std::optional<std::filesystem::path> temp_dir();
// Like std::filesystem::create_directories, but every folder it makes gets
// mode 0700, and `path` itself, when it is a folder of ours, is closed to
// everybody else too.
void create_private_dirs(const std::filesystem::path& path, std::error_code& ec);
// The user's download folder (XDG), else ~/Downloads, else the home folder.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace velmira
