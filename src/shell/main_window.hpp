#pragma once
// The window "main" and the operations the page reaches it through. Every
// member runs on the main thread; GtkWindowControl carries calls there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/window_control.hpp"
#include "shell/bar_outline.hpp"

namespace velmira {

class MainWindow {
 public:
  GtkWindow* window = nullptr;  // cleared when the window is destroyed
  WebKitWebView* view = nullptr;
  std::string label = "main";
  // The web view composites in software (the only GL is a software one).
  bool software_rendering = false;

  // The last primary press on the web view: a move started from the page
  // needs the press's button, place and time, and the page's message
  // arrives only after the press.
  struct Press {
    bool held = false;
    guint button = 0;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;

  // The floating bar's outline as the page last reported it, and the name
  // of the resize pointer the view shows over its grip (empty elsewhere).
  std::optional<BarOutline> bar;
  std::string grip_cursor;
  // Resizes started from the grip.
  long long grip_drags = 0;

  // The web process has the shell's module that takes events as messages
  // (page_events/); until it says so, events go as script calls.
  bool events_by_message = false;

  // Event subscriptions of the page: listener id -> event name.
  std::map<long long, std::string> listeners;
  long long last_listener = 0;

  Status resize(double width, double height);
  Status set_keep_above(bool on);
  Status minimize();
  Status start_move_drag();
  Status toggle_maximize();
  Status close();
  // Brings the window to the front (out of the taskbar, too).
  void present();
  Status set_clipboard_text(const std::string& text);

  bool has_listener(const std::string& event) const;
  // {"xid","x","y","width","height","keep_above","iconified","maximized","title","software_rendering",
  //  "bar":[left,top,right,bottom,radius] or null,"grip_cursor","grip_drags",
  //  "events_by_message"}
  nlohmann::ordered_json state() const;
};

// WindowControl for the window commands, which run on worker threads.
std::shared_ptr<WindowControl> make_window_control(std::shared_ptr<MainWindow> window);

// The text on the CLIPBOARD selection (tests read it back); main thread.
std::string clipboard_text();

}  // namespace velmira
