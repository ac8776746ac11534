#pragma once
// The road of events into the page: messages to the shell's module in the
// web process once it is there, script calls before.
#include <webkit2/webkit2.h>

#include "shell/main_window.hpp"

namespace velmira {

// The context's web processes load the module from the folder beside the
// executable; without it there events go as script calls, and a line says so.
void load_page_events_module(WebKitWebContext* context);

// Events go as messages from the module's word until its web process ends.
void follow_page_events_module(MainWindow& window);

}  // namespace velmira
