#include "shell/web_process_recovery.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmira {
namespace {

// A web process that ends soon after each of this many reloads in a row is
// not going to keep the page; the program ends instead of reloading for ever.
constexpr int QUICK_ENDS_TO_GIVE_UP = 3;
constexpr gint64 QUICK_END_US = 10 * G_USEC_PER_SEC;

// Ends the program for a web view that cannot go on; before the first page
// was committed it is a failed start.
[[noreturn]] void end_for_web_view(const WebProcessRecovery& recovery, const std::string& why) {
  std::fprintf(stderr, "%sweb view: %s\n", recovery.page_committed ? "" : "Failed to setup app: ", why.c_str());
  std::fflush(nullptr);
  std::quick_exit(1);
}

// WebKit ends the process (a fatal GLib error, which aborts) when it cannot
// start its helper processes: a broken installation, or a web process that
// dies while it is being started. Say so in one line and end normally.
void on_webkit_fatal_error(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
  end_for_web_view(*static_cast<WebProcessRecovery*>(data), message ? message : "a fatal error");
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was ended";
  }
}

// The window would otherwise keep the dead page's last frame: load the page
// again, which starts a new web process and runs the page's start again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* recovery = static_cast<WebProcessRecovery*>(data);
  if (recovery->window->view != view) return;  // the window is going away
  const char* why = termination_text(reason);
  if (!recovery->page_committed)
    end_for_web_view(*recovery, std::string("the web process ") + why + " before the page loaded");
  const gint64 now = g_get_monotonic_time();
  recovery->quick_ends =
      recovery->last_reload && now - recovery->last_reload < QUICK_END_US ? recovery->quick_ends + 1 : 0;
  if (recovery->quick_ends >= QUICK_ENDS_TO_GIVE_UP) {
    std::fprintf(stderr, "the web process %s again within 10 s of each of %d reloads in a row; giving up\n", why,
                 QUICK_ENDS_TO_GIVE_UP);
    std::fflush(stderr);
    recovery->exit_code = 1;
    gtk_main_quit();
    return;
  }
  std::fprintf(stderr, "the web process %s; loading the page again\n", why);
  std::fflush(stderr);
  recovery->last_reload = now;
  recovery->window->listeners.clear();
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto* recovery = static_cast<WebProcessRecovery*>(p);
        if (recovery->window->view) webkit_web_view_load_uri(recovery->window->view, recovery->page.c_str());
        return G_SOURCE_REMOVE;
      },
      recovery, nullptr);
}

}  // namespace

void end_on_web_view_fatal_error(WebProcessRecovery& recovery) {
  // WebKit logs in the default domain.
  g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    on_webkit_fatal_error, &recovery);
}

void reload_when_web_process_ends(WebKitWebView* view, WebProcessRecovery& recovery) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &recovery);
}

}  // namespace velmira
