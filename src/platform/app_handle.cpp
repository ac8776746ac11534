/*
 * Implements the shared GIO opener and the default text emit, and gives a window-less handle whose
 * emit always fails while its folder and opener calls go to the desktop helpers. Because emit_text
 * parses its text and hands it to the virtual emit, a handle that overrides only emit still
 * receives text events.
 */
#include "platform/app_handle.hpp"

#include <gio/gio.h>

#include "platform/folders.hpp"

namespace velmira {

Status open_with_default_handler(const std::string& url_or_path) {
  // A URL has a scheme; anything else is taken as a local path.
  std::string uri;
  // g_uri_parse_scheme returns a newly allocated scheme or null; a plain path such as /tmp/a has
  // no scheme and is turned into a file URI below.
  if (char* scheme = g_uri_parse_scheme(url_or_path.c_str())) {
    g_free(scheme);
    uri = url_or_path;
  } else {
    GFile* file = g_file_new_for_path(url_or_path.c_str());
    char* u = g_file_get_uri(file);
    uri = u;
    g_free(u);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // GIO may report failure without filling the error, so the text falls back to naming the URI.
    std::string text = error ? error->message : "failed to open " + uri;
    if (error) g_error_free(error);
    return Status::failure(text);
  }
  return ok_status();
}

Status AppHandle::emit_text(const std::string& event, const std::string& payload_json) {
  // Parsing with exceptions off yields a discarded value instead of throwing on bad text.
  auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return Status::failure("payload of " + event + " is not JSON");
  return emit(event, payload);
}

namespace {
class DesktopHandle final : public AppHandle {
 public:
  Status emit(const std::string& event, const nlohmann::ordered_json&) override {
    return Status::failure("no window to receive event " + event);
  }
  std::optional<std::filesystem::path> app_data_dir() override { return roaming_app_data_dir(); }
  std::optional<std::filesystem::path> app_local_data_dir() override { return local_app_data_dir(); }
  Status open_with_default_handler(const std::string& target) override {
    return velmira::open_with_default_handler(target);
  }
};
}  // namespace

AppHandlePtr make_desktop_handle() { return std::make_shared<DesktopHandle>(); }

}  // namespace velmira
