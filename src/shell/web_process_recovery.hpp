#pragma once
// What the shell does when the web view cannot go on: a web process that
// ends is replaced by loading the page again, a web process that keeps
// ending soon after each reload ends the program, and a web view that fails
// before its first page was committed is a failed start.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/main_window.hpp"

namespace velmira {

struct WebProcessRecovery {
  std::shared_ptr<MainWindow> window;
  std::string page{};           // the page's address, loaded again after a web process ended
  bool page_committed = false;  // a page of the first load was committed
  gint64 last_reload = 0;       // monotonic time of the last reload, 0 before one
  int quick_ends = 0;           // reloads in a row whose web process ended soon after
  int exit_code = 0;            // 1 once the shell gave up on the page
};

// Ends the program with one line on standard error when WebKit reports a
// fatal error (it cannot start its helper processes, say). `recovery` must
// outlive the program's event loop.
void end_on_web_view_fatal_error(WebProcessRecovery& recovery);

// Loads `recovery.page` again in `view` whenever its web process ends, or
// gives up as the header says; main thread.
void reload_when_web_process_ends(WebKitWebView* view, WebProcessRecovery& recovery);

}  // namespace velmira
