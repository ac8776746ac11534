#include "shell/page_downloads.hpp"

#include <filesystem>
#include <optional>
#include <set>

#include "platform/folders.hpp"
#include "shell/navigation_policy.hpp"

namespace velmira {
namespace {

// Paths given to downloads whose files may not exist yet: two saves decided
// before the first one's file is created must not get the same name. A path
// is let go once its download has ended (its file exists, or it failed).
std::set<std::filesystem::path>& claimed_downloads() {
  static std::set<std::filesystem::path> claimed;
  return claimed;
}

void on_download_ended(WebKitDownload* download, gpointer) {
  if (auto* path = static_cast<std::filesystem::path*>(g_object_get_data(G_OBJECT(download), "velmira-path")))
    claimed_downloads().erase(*path);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::optional<std::filesystem::path> folder = downloads_dir();
  if (!folder) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  const std::filesystem::path target = unique_download_path(*folder, suggested ? suggested : "", claimed_downloads());
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  claimed_downloads().insert(target);
  g_object_set_data_full(G_OBJECT(download), "velmira-path", new std::filesystem::path(target),
                         [](gpointer p) { delete static_cast<std::filesystem::path*>(p); });
  g_signal_connect(download, "finished", G_CALLBACK(on_download_ended), nullptr);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void save_downloads_in_download_folder(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace velmira
