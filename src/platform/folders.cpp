#include "platform/folders.hpp"

#include <glib.h>

#include "platform/env.hpp"

namespace velmira {
namespace fs = std::filesystem;

std::optional<fs::path> user_data_home() {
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

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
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
