#include "shell/main_window.hpp"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status

#include <algorithm>
#include <cmath>

#include "shell/main_thread.hpp"

namespace velmira {
namespace {

const char* const WINDOW_GONE = "the window is gone";

// GTK takes whole pixels; a size it cannot take (not finite, below one) is
// brought into range. A size larger than the work area (`area` pixels) is
// cut to the `room` between the window's corner and the work area's far
// edge: a window far larger than the screen makes the X server allocate
// pixmaps of gigabytes, and a window manager that keeps windows on the
// screen would move one as large as the work area to its corner.
int to_pixels(double v, int area, int room) {
  if (!std::isfinite(v) || v < 1) return 1;
  if (v > area) return std::clamp(room, 1, std::max(area, 1));
  return static_cast<int>(std::lround(v));
}

// The work area (the monitor without panels and docks) of the monitor the
// window is on, or of the primary monitor before it is on one.
GdkRectangle work_area_of(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 32767, 32767};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

GdkWindowState window_state_of(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Whether the window manager lists `state` in the window's _NET_WM_STATE
// (GDK does not report every state it sets, keep-above among them).
bool has_net_wm_state(GdkWindow* gdk, const char* state) {
  if (!gdk) return false;
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                        0, 1024, FALSE, &type, &format, &length, &data))
    return false;
  bool found = false;
  const GdkAtom wanted = gdk_atom_intern(state, FALSE);
  const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
  for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i) found = found || atoms[i] == wanted;
  g_free(data);
  return found;
}

}  // namespace

Status MainWindow::resize(double width, double height) {
  if (!window) return Status::failure(WINDOW_GONE);
  const GdkRectangle area = work_area_of(window);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_resize(window, to_pixels(width, area.width, area.x + area.width - x),
                    to_pixels(height, area.height, area.y + area.height - y));
  return ok_status();
}

Status MainWindow::set_keep_above(bool on) {
  if (!window) return Status::failure(WINDOW_GONE);
  gtk_window_set_keep_above(window, on);
  return ok_status();
}

Status MainWindow::minimize() {
  if (!window) return Status::failure(WINDOW_GONE);
  gtk_window_iconify(window);
  return ok_status();
}

Status MainWindow::start_move_drag() {
  if (!window) return Status::failure(WINDOW_GONE);
  // Once the button is up there is nothing to follow: a move started then
  // would keep the window on the pointer until the next click.
  if (!press.held) return ok_status();
  gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
  return ok_status();
}

Status MainWindow::toggle_maximize() {
  if (!window) return Status::failure(WINDOW_GONE);
  if (window_state_of(window) & GDK_WINDOW_STATE_MAXIMIZED)
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
  return ok_status();
}

Status MainWindow::close() {
  if (!window) return Status::failure(WINDOW_GONE);
  gtk_window_close(window);
  return ok_status();
}

void MainWindow::present() {
  if (window) gtk_window_present(window);
}

Status MainWindow::set_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to a clipboard manager, when one runs, so that it
  // outlives the program.
  gtk_clipboard_store(clipboard);
  return ok_status();
}

bool MainWindow::has_listener(const std::string& event) const {
  for (const auto& [id, name] : listeners)
    if (name == event) return true;
  return false;
}

nlohmann::ordered_json MainWindow::state() const {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  if (!window) return s;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  unsigned long xid = 0;
  if (gdk && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  GdkWindowState st = window_state_of(window);
  const char* title = gtk_window_get_title(window);
  s["xid"] = xid;
  s["x"] = x;
  s["y"] = y;
  s["width"] = w;
  s["height"] = h;
  s["keep_above"] = (st & GDK_WINDOW_STATE_ABOVE) != 0 || has_net_wm_state(gdk, "_NET_WM_STATE_ABOVE");
  s["iconified"] = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s["maximized"] = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s["title"] = title ? title : "";
  s["software_rendering"] = software_rendering;
  s["bar"] = bar ? nlohmann::ordered_json::array({bar->left, bar->top, bar->right, bar->bottom, bar->radius})
                 : nlohmann::ordered_json(nullptr);
  s["grip_cursor"] = grip_cursor;
  s["grip_drags"] = grip_drags;
  s["events_by_message"] = events_by_message;
  return s;
}

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

namespace {

class GtkWindowControl final : public WindowControl {
 public:
  explicit GtkWindowControl(std::shared_ptr<MainWindow> w) : w_(std::move(w)) {}
  Status resize(double width, double height) override {
    return on_main([=](MainWindow& w) { return w.resize(width, height); });
  }
  Status set_always_on_top(bool on) override {
    return on_main([=](MainWindow& w) { return w.set_keep_above(on); });
  }
  Status minimize() override {
    return on_main([](MainWindow& w) { return w.minimize(); });
  }
  Status start_drag() override {
    return on_main([](MainWindow& w) { return w.start_move_drag(); });
  }
  Status close() override {
    return on_main([](MainWindow& w) { return w.close(); });
  }
  Status set_clipboard_text(const std::string& text) override {
    return on_main([&text](MainWindow& w) { return w.set_clipboard_text(text); });
  }

 private:
  template <typename F>
  Status on_main(F op) {
    std::shared_ptr<MainWindow> w = w_;
    return run_on_main<Status>([w, &op] { return op(*w); });
  }
  std::shared_ptr<MainWindow> w_;
};

}  // namespace

std::shared_ptr<WindowControl> make_window_control(std::shared_ptr<MainWindow> window) {
  return std::make_shared<GtkWindowControl>(std::move(window));
}

}  // namespace velmira
