#pragma once
// The configuration the shell runs the application with: identity, the
// window "main", the permission table of the shell's own functions and the
// opener's URL scope. It is built into the executable (config/app.json).
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmira {

struct WindowConfig {
  std::string label;
  std::string url;  // the page, relative to the local scheme's root
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool center = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string company;
  WindowConfig window;
  std::vector<std::string> permission_windows;  // window labels the grants apply to
  std::vector<std::string> grants;              // permission identifiers
  std::vector<std::string> opener_url_scope;    // patterns such as "https://*"
};

// Parses the configuration text; a missing or mistyped field is an error
// that names it.
Result<AppConfig> parse_app_config(const std::string& json_text);

}  // namespace velmira
