#pragma once
// Where the web view composites in software, the page is drawn on an opaque
// backdrop (web_shell.cpp says why). There the backdrop takes the bar's own
// colour, so every theme stays readable at every opacity, and the window's
// shape follows the bar's rounded outline, so its corners show the desktop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/main_window.hpp"

namespace velmira {

// Name of the script message handler the page's outline reports go to.
inline constexpr const char* BAR_OUTLINE_HANDLER = "velmiraBarOutline";

// Installs the outline report on the pages under `own_pages` (a URI
// pattern) and keeps the last report in `main.bar` (the resize grip follows
// it); when `shaped`, the view's backdrop and the window's shape follow it
// too. For as long as the window lives; before the view loads its first
// page.
void follow_bar_outline(MainWindow& main, WebKitUserContentManager* content, const std::string& own_pages,
                        bool shaped);

}  // namespace velmira
