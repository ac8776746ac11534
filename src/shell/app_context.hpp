#pragma once
// The application context: configuration, permission table, page files and
// window icons, built once before the window exists.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/embedded_files.hpp"
#include "shell/permission_table.hpp"

namespace velmira {

using Pixbuf = std::shared_ptr<GdkPixbuf>;

struct AppContext {
  AppConfig config;
  PermissionTable permissions;
  const EmbeddedTable* assets = nullptr;
  std::vector<Pixbuf> icons;  // smallest first; empty: no icon
};

// The window icons in `resources` (/icons/<size>.png), decoded to RGBA. An
// icon that is missing or cannot be decoded is left out; none at all means
// the window has no icon.
std::vector<Pixbuf> load_window_icon(const EmbeddedTable& resources);

// Builds the context from the embedded configuration; throws
// std::runtime_error when it is missing or invalid (a build fault).
AppContext build_app_context(const EmbeddedTable& assets, const EmbeddedTable& resources);

// Runs `fn` on a new thread with `stack_bytes` of stack and the given name
// and waits for it. False when the thread ended abnormally (an exception
// escaped `fn`); `what` then says why. A thread that cannot be created
// ends the process with "unable to create thread with 8MiB stack".
bool spawn_thread_and_join(const char* name, size_t stack_bytes, const std::function<void()>& fn,
                           std::string& what);

}  // namespace velmira
