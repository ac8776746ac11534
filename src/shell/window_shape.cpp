/*
 * Injects a page script that posts the bar's colour, insets and corner radius as JSON to a message
 * handler that can reply, and keeps one heap-allocated Follower per window to turn those reports
 * into window state. on_report parses each report and stores it in main.bar. In shaped mode it
 * also repaints the view's backdrop when the colour changes, then reshapes the window. The view's
 * size-allocate signal reshapes the window at each new size. The Follower lives until the window's
 * destroy signal, which disconnects it from the content manager and frees it.
 */
#include "shell/window_shape.hpp"

#include <optional>

#include "shell/bar_outline.hpp"

namespace velmira {
namespace {

// Reports the bar's colour (without its opacity), its place in the view and
// its corner radius whenever one of them may have changed: a theme is
// written on the root element's style and the body's class, the colour
// settles at the end of the bar's transition, and the bar follows the view.
constexpr const char* REPORT_SCRIPT = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  const bar = document.getElementById("floating-bar");
  if (!handler || !bar || window !== window.top) return;
  let last = "";
  const report = () => {
    const style = getComputedStyle(bar);
    const color = (style.backgroundColor.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const box = bar.getBoundingClientRect();
    const text = JSON.stringify({
      color,
      inset: [box.left, box.top, innerWidth - box.right, innerHeight - box.bottom].map((v) => Math.max(0, v)),
      radius: parseFloat(style.borderTopLeftRadius) || 0,
    });
    if (text === last) return;
    last = text;
    handler.postMessage(text).catch(() => {});
  };
  const watch = new MutationObserver(report);
  watch.observe(document.documentElement, { attributes: true, attributeFilter: ["style", "class"] });
  if (document.body) watch.observe(document.body, { attributes: true, attributeFilter: ["style", "class"] });
  bar.addEventListener("transitionend", (e) => { if (e.target === bar) report(); });
  new ResizeObserver(report).observe(bar);
  report();
})();
)JS";

// Shared state for the three signal handlers of one window. width and height hold the size last
// shaped, with -1 meaning none yet.
struct Follower {
  MainWindow* main;
  GtkWindow* window;
  WebKitWebView* view;
  WebKitUserContentManager* content;
  bool shaped;  // the backdrop and the shape follow the bar
  std::optional<BarOutline> bar;
  int width = -1, height = -1;
};

void apply_shape(Follower& f, int width, int height) {
  // Does nothing until a report has arrived or outside shaped mode. An unchanged size is skipped
  // too, which is why on_report resets the cached size to -1 when the outline changes.
  if (!f.shaped || !f.bar || (width == f.width && height == f.height)) return;
  f.width = width;
  f.height = height;
  cairo_region_t* region = cairo_region_create();
  // The window's shape is the union of the rectangles bar_shape gives for this outline at this
  // view size.
  for (const ShapeRect& r : bar_shape(*f.bar, width, height)) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(GTK_WIDGET(f.window), region);
  cairo_region_destroy(region);
}

gboolean on_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* f = static_cast<Follower*>(data);
  // A value that is not a string is parsed as an empty text.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  Result<BarOutline> bar = parse_bar_outline(text ? text : "");
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
  // A parse failure goes back to the page as an error reply, which the script's catch swallows.
  // The stored bar and the shape stay as they were.
  if (!bar) {
    webkit_script_message_reply_return_error_message(reply, bar.error().c_str());
    return TRUE;
  }
  f->main->bar = *bar;
  // The backdrop is set only in shaped mode, on the first report or when red, green or blue differ
  // from the last one. Alpha is fixed at 1, so the backdrop stays opaque whatever the bar's
  // opacity.
  if (f->shaped &&
      (!f->bar || f->bar->red != bar->red || f->bar->green != bar->green || f->bar->blue != bar->blue)) {
    const GdkRGBA backdrop{bar->red / 255.0, bar->green / 255.0, bar->blue / 255.0, 1.0};
    webkit_web_view_set_background_color(f->view, &backdrop);
  }
  // Any difference in the whole outline, or the first report, clears the cached size. apply_shape
  // then rebuilds the region even though the view has not resized.
  const bool moved = !f->bar || *f->bar != *bar;
  f->bar = *bar;
  if (moved) f->width = f->height = -1;
  // Uses the view's current allocation, since a report can arrive without any resize.
  apply_shape(*f, gtk_widget_get_allocated_width(GTK_WIDGET(f->view)),
              gtk_widget_get_allocated_height(GTK_WIDGET(f->view)));
  // The page's postMessage promise resolves with true once the report has been applied.
  JSCValue* done = jsc_value_new_boolean(context, TRUE);
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  return TRUE;
}

// A new size is shaped at once, before the page has laid the bar out again:
// the bar keeps its distance from the edges.
void on_view_size(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  apply_shape(*static_cast<Follower*>(data), allocation->width, allocation->height);
}

// The content manager outlives the window.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* f = static_cast<Follower*>(data);
  // Removes every content-manager handler whose data is this Follower, so a later report cannot
  // reach it after it is freed.
  g_signal_handlers_disconnect_by_data(f->content, f);
  delete f;
}

std::string report_script() {
  std::string s = REPORT_SCRIPT;
  const std::string mark = "@HANDLER@";
  // Only the first @HANDLER@ mark is replaced, which is enough for the one occurrence in the
  // script.
  s.replace(s.find(mark), mark.size(), BAR_OUTLINE_HANDLER);
  return s;
}

}  // namespace

// The three signal handlers are connected before the message handler is registered and the script
// is added. The Follower allocated here is freed only by on_window_destroy.
void follow_bar_outline(MainWindow& main, WebKitUserContentManager* content, const std::string& own_pages,
                        bool shaped) {
  GtkWindow* window = main.window;
  WebKitWebView* view = main.view;
  auto* f = new Follower{&main, window, view, content, shaped, std::nullopt};
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), f);
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_view_size), f);
  // The detailed signal name routes only this handler's messages to on_report.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + BAR_OUTLINE_HANDLER).c_str(),
                   G_CALLBACK(on_report), f);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BAR_OUTLINE_HANDLER, nullptr);
  const std::string script = report_script();
  // A null-terminated allow list holding the single own_pages pattern. The script runs in the top
  // frame at document end, only on matching URIs.
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace velmira
