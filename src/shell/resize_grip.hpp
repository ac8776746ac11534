#pragma once
// Resizing the frameless window from the floating bar's edges (bar_grip.hpp
// says where): a primary press there starts the window manager's resize
// from that edge, and the pointer shows the edge it holds. Presses and
// moves elsewhere reach the page as before.
#include "shell/main_window.hpp"

namespace velmira {

// Connects to `window`'s web view, before any other handler of its presses
// so that a press on the grip reaches nobody else. After the view exists;
// `window` outlives the view.
void grip_bar_edges(MainWindow& window);

}  // namespace velmira
