#pragma once
// While it lives, the log file goes to a fresh folder of the test's own
// (TMPDIR points there, XDG_RUNTIME_DIR is cleared), never to the desktop
// session's log; both variables are put back afterwards.
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_folder.hpp"

namespace velmira::testing {

class OwnLogFolder {
 public:
  OwnLogFolder() : tmpdir_(get("TMPDIR")), runtime_(get("XDG_RUNTIME_DIR")) {
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~OwnLogFolder() {
    put("TMPDIR", tmpdir_);
    put("XDG_RUNTIME_DIR", runtime_);
  }
  OwnLogFolder(const OwnLogFolder&) = delete;
  OwnLogFolder& operator=(const OwnLogFolder&) = delete;

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  TempFolder folder_;  // made before TMPDIR points into it
  std::optional<std::string> tmpdir_;
  std::optional<std::string> runtime_;
};

}  // namespace velmira::testing
