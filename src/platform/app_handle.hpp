#pragma once
// The application handle: what back-end code needs from the desktop shell.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace velmira {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to every page. The error text of a
  // failed emit is returned (callers log it to standard error).
  virtual Status emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // The same with a payload that is already JSON text, sent as it stands
  // (for numbers whose exact text matters). By default it is parsed and
  // passed to emit(); a text that is not JSON is an error.
  virtual Status emit_text(const std::string& event, const std::string& payload_json);
  // The roaming and local application-data folders (with the identifier).
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  virtual std::optional<std::filesystem::path> app_local_data_dir() = 0;
  // Opens a URL or a folder path with the desktop's default handler.
  virtual Status open_with_default_handler(const std::string& url_or_path) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The desktop implementation of the folder and opener parts, for handles that
// are not tied to a window (emit fails: no page to talk to).
AppHandlePtr make_desktop_handle();

// Opens with GIO's default handler; a path (not a URL) becomes a file URI.
Status open_with_default_handler(const std::string& url_or_path);

}  // namespace velmira
