#pragma once
// Folders of the desktop: the application-data folders (XDG data home here,
// for both roaming and local data), the temporary folder and the downloads.
#include <filesystem>
#include <optional>

namespace velmira {

inline constexpr const char* APP_IDENTIFIER = "com.vornik.velmira";

// $XDG_DATA_HOME (default ~/.local/share) as an absolute path; unset when
// neither it nor HOME gives an absolute path.
std::optional<std::filesystem::path> user_data_home();
// user_data_home() joined with the identifier.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
// The system temporary folder.
std::filesystem::path temp_dir();
// The user's download folder (XDG), else ~/Downloads, else the home folder.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace velmira
