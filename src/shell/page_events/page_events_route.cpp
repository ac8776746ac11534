/*
 * Keeps MainWindow::events_by_message in step with the web process. load_page_events_module points
 * the context at the module folder beside the executable. follow_page_events_module sets the flag
 * on the module's ready message and clears it when the web process ends. The handlers hold a raw
 * MainWindow pointer, so the window must outlive its view.
 */
#include "shell/page_events/page_events_route.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/page_events/page_event_names.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;

gboolean on_view_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // Returning FALSE leaves other messages to any other handlers of the signal.
  if (std::strcmp(webkit_user_message_get_name(message), PAGE_EVENTS_READY_MESSAGE) != 0) return FALSE;
  static_cast<MainWindow*>(data)->events_by_message = true;
  return TRUE;
}

void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // The next web process says again when its module is there.
  static_cast<MainWindow*>(data)->events_by_message = false;
}

}  // namespace

void load_page_events_module(WebKitWebContext* context) {
  std::error_code ec;
  // On Linux this link gives the running executable's full path, so the folder is found wherever
  // the program is started from.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = exe.parent_path() / PAGE_EVENTS_MODULE_DIR;
  // If the link could not be read, the short-circuit stops before ec is reused by is_regular_file.
  if (ec || !fs::is_regular_file(dir / PAGE_EVENTS_MODULE_FILE, ec)) {
    std::fprintf(stderr, "[shell] No page event module in %s: events reach the page as script calls\n",
                 dir.c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

void follow_page_events_module(MainWindow& window) {
  g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_view_message), &window);
  g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_ended), &window);
}

}  // namespace velmira
