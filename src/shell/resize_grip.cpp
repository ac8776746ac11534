#include "shell/resize_grip.hpp"

#include "shell/bar_grip.hpp"

namespace velmira {
namespace {

// Before the page has reported its bar, the view's own edges grip.
std::optional<GripEdge> edge_under(const MainWindow& w, double x, double y) {
  if (!w.window || !w.view || !gtk_window_get_resizable(w.window)) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return std::nullopt;
  return grip_edge_at(w.bar.value_or(BarOutline{}), gtk_widget_get_allocated_width(GTK_WIDGET(w.view)),
                      gtk_widget_get_allocated_height(GTK_WIDGET(w.view)), x, y);
}

// The view's pointer while it is over the grip. The page sets the view's
// pointer as it likes, a moment after each move it was told of (and the
// grip's moves are kept from it): the page's last choice is kept aside and
// put back when the pointer leaves the grip.
struct Grip {
  MainWindow* window;
  GdkCursor* cursors[8] = {};
  std::optional<GripEdge> shown;
  GdkCursor* page_cursor = nullptr;
  bool setting = false;

  GdkWindow* view_window() const { return window->view ? gtk_widget_get_window(GTK_WIDGET(window->view)) : nullptr; }

  void set(GdkWindow* gdk, GdkCursor* cursor) {
    setting = true;
    gdk_window_set_cursor(gdk, cursor);
    setting = false;
  }

  void show(GripEdge edge) {
    GdkWindow* gdk = view_window();
    if (!gdk) return;
    GdkCursor*& cursor = cursors[static_cast<int>(edge)];
    if (!cursor) cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), grip_cursor_name(edge));
    if (!shown) {
      GdkCursor* current = gdk_window_get_cursor(gdk);
      page_cursor = current ? GDK_CURSOR(g_object_ref(current)) : nullptr;
    }
    shown = edge;
    window->grip_cursor = grip_cursor_name(edge);
    if (gdk_window_get_cursor(gdk) != cursor) set(gdk, cursor);
  }

  void hide() {
    if (!shown) return;
    shown.reset();
    window->grip_cursor.clear();
    if (GdkWindow* gdk = view_window()) set(gdk, page_cursor);
    if (page_cursor) g_object_unref(page_cursor);
    page_cursor = nullptr;
  }
};

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* grip = static_cast<Grip*>(data);
  MainWindow& w = *grip->window;
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const std::optional<GripEdge> edge = edge_under(w, event->x, event->y);
  if (!edge) return FALSE;
  // A double press on the grip is the grip's too: nothing for the page.
  if (event->type == GDK_BUTTON_PRESS) {
    grip->hide();
    ++w.grip_drags;
    gtk_window_begin_resize_drag(w.window, static_cast<GdkWindowEdge>(*edge), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  }
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* grip = static_cast<Grip*>(data);
  // Moves with a button held belong to whatever the press started.
  const bool held = (event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  const std::optional<GripEdge> edge = held ? std::nullopt : edge_under(*grip->window, event->x, event->y);
  if (!edge) {
    grip->hide();
    return FALSE;
  }
  grip->show(*edge);
  return TRUE;
}

gboolean on_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  static_cast<Grip*>(data)->hide();
  return FALSE;
}

// The page's pointer, set while the grip shows its own: kept aside, and
// the grip's put back.
void on_cursor_changed(GObject* gdk, GParamSpec*, gpointer data) {
  auto* grip = static_cast<Grip*>(data);
  if (grip->setting || !grip->shown) return;
  GdkCursor* cursor = gdk_window_get_cursor(GDK_WINDOW(gdk));
  if (cursor == grip->cursors[static_cast<int>(*grip->shown)]) return;
  if (grip->page_cursor) g_object_unref(grip->page_cursor);
  grip->page_cursor = cursor ? GDK_CURSOR(g_object_ref(cursor)) : nullptr;
  grip->set(GDK_WINDOW(gdk), grip->cursors[static_cast<int>(*grip->shown)]);
}

void on_realize(GtkWidget* view, gpointer data) {
  g_signal_connect(gtk_widget_get_window(view), "notify::cursor", G_CALLBACK(on_cursor_changed), data);
}

}  // namespace

void grip_bar_edges(MainWindow& window) {
  // Lives as long as the process: the window is its only one.
  auto* grip = new Grip{&window};
  GtkWidget* view = GTK_WIDGET(window.view);
  gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), grip);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), grip);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_leave), grip);
  if (gtk_widget_get_realized(view))
    on_realize(view, grip);
  else
    g_signal_connect(view, "realize", G_CALLBACK(on_realize), grip);
}

}  // namespace velmira
