/*
 * Builds the window and its web view and connects the page to the program. A local scheme serves
 * the page's files, and a user script injected into the program's own pages sends bridge messages.
 * Those messages run either as shell functions at once on the main thread, or through the command
 * handler with a responder that may answer later from any thread. WebShell::Impl holds what the
 * GLib callbacks need and is passed to them as a raw pointer. The destroy handler clears
 * window_->view, and the callbacks and eval check it before use.
 */
#include "shell/web_shell.hpp"

#include <epoxy/gl.h>

#include <filesystem>

#include "commands/command_table.hpp"
#include "platform/folders.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_downloads.hpp"
#include "shell/page_events/page_events_route.hpp"
#include "shell/resize_grip.hpp"
#include "shell/shell_functions.hpp"
#include "shell/shell_handle.hpp"
#include "shell/web_process_recovery.hpp"
#include "shell/window_shape.hpp"

namespace velmira {

using Json = nlohmann::ordered_json;

// State shared by the callbacks. window and recovery.window point to the same MainWindow as
// WebShell's window_.
struct WebShell::Impl {
  const AppContext& ctx;
  // The bridge key, injected into the user script and required of each incoming message.
  std::string key;
  CommandHandler handler;
  std::shared_ptr<MainWindow> window;
  AppHandlePtr handle;
  std::shared_ptr<WindowControl> control;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Its address goes to the fatal-error log handler and to the web-process signal, so it must stay
  // where it is while they are connected.
  WebProcessRecovery recovery{};
};

namespace {

// ---- the local scheme ----

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  // Only a request whose full URI passes is_own_page is served from the assets. Any other request
  // on the scheme gets a 404 with a text body.
  auto* impl = static_cast<WebShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageAsset asset = is_own_page(uri ? uri : "") ? serve_page_asset(*impl->ctx.assets, path ? path : "")
                                                : PageAsset{404, "text/plain", "not found"};
  // The body is copied into GBytes, so the response does not depend on the PageAsset once this
  // function returns.
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  // The same type as a header, which is what fetch() and the page see.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<WebShell::Impl*>(data);
  NavigationDecision decided = NavigationDecision::Refuse;
  // A response decision is judged by its request's URI, whether it is the main frame's main
  // resource, and whether its MIME type is supported. Every other decision type is treated as a
  // navigation action.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    decided = decide_response(raw ? raw : "", webkit_response_policy_decision_is_main_frame_main_resource(response),
                              webkit_response_policy_decision_is_mime_type_supported(response));
  } else {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The opener's link handler: a link asking for a new window opens in
      // the default browser; the window itself never opens a second one.
      if (opens_in_browser(uri, impl->ctx.config.opener_url_scope)) (void)impl->handle->open_with_default_handler(uri);
      // The request is ignored whether or not the browser opened the link, and the open's status
      // is discarded.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    decided = decide_navigation(uri);
  }
  switch (decided) {
    case NavigationDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::Download:
      webkit_policy_decision_download(decision);
      break;
    case NavigationDecision::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  // Returning TRUE tells WebKit the decision was made here, so its default policy does not run.
  return TRUE;
}

// Only the commit matters. The old document is gone by then, and the first commit also marks that
// the start did not fail, which lets the recovery code tell a failed start from a crashed page.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* impl = static_cast<WebShell::Impl*>(data);
  impl->window->listeners.clear();
  impl->recovery.page_committed = true;
}

// ---- presses, for moves started by the page ----

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<MainWindow*>(data);
  // Records only primary single presses, with root coordinates and time; the extra events of a
  // double-click have other types and leave the record as it was. Returning FALSE lets the page
  // receive the press too.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->press = {true, event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<MainWindow*>(data)->press.held = false;
  return FALSE;
}

// Nulls window and view before quitting, so pending idle callbacks, event delivery and eval treat
// the window as gone.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<MainWindow*>(data);
  w->window = nullptr;
  w->view = nullptr;
  gtk_main_quit();
}

// ---- the bridge ----

// A reply the page waits for; kept alive until an answer is sent. WebKit
// objects are released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own references, so the reply and context outlive the signal handler that received
  // them.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // The last owner may be a command running on another thread, so the unrefs are posted to the
  // main thread.
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  // Main thread only: responder_for posts the call there, and on_script_message calls it directly
  // from the signal handler.
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The answer is turned into text on the calling thread, and only the send is posted. The captured
// pointer keeps the PendingReply alive until that send has run.
Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending](Answer answer) {
    std::string text = answer_text(answer);
    post_to_main([pending, text = std::move(text)] { pending->send(text); });
  };
}

// Always returns TRUE and takes charge of the reply. A refused message, a shell function or an
// unknown command is answered at once; any other command is answered later through the responder.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<WebShell::Impl*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The message is read as JSON text; a value that cannot be serialised becomes an empty string,
  // which check_bridge_message then checks like any other.
  char* json = jsc_value_to_json(value, 0);
  const std::string message = json ? json : "";
  g_free(json);
  // The origin checked is that of the page now in the view; with no view it is empty.
  const char* page = impl->window->view ? webkit_web_view_get_uri(impl->window->view) : nullptr;
  Result<BridgeCall> call = check_bridge_message(message, impl->key, page ? page : "");
  if (!call) {
    // Nothing of the message runs; the sender learns only that it was refused.
    pending->send(answer_text(Answer(Error{call.error()})));
    return TRUE;
  }
  if (call->is_shell_function()) {
    const std::string fn = call->shell_function();
    Status allowed = impl->ctx.permissions.check(impl->window->label, true, fn);
    pending->send(answer_text(allowed ? run_shell_function(*impl->window, *impl->handle, impl->ctx.config.opener_url_scope,
                                                          fn, call->args)
                                     : Answer(Error{allowed.error()})));
    return TRUE;
  }
  Invocation inv;
  inv.name = call->cmd;
  inv.args = std::move(call->args);
  inv.handle = impl->handle;
  inv.window = impl->control;
  inv.respond = responder_for(pending);
  // The name is copied for the not-found answer, because inv is moved into the handler.
  const std::string name = inv.name;
  // A false return means the handler took no command of that name, so the reply is answered here
  // with a not-found error.
  if (!impl->handler(std::move(inv))) pending->send(answer_text(Answer(Error{not_found_text(name)})));
  return TRUE;
}

// ---- rendering ----

// Accelerated compositing on a software rasteriser (llvmpipe under Xvfb,
// say) keeps several cores busy for an animated page; composite in software
// there. With a real GPU the web view's default stays. The GL context is
// made on a window of its own that is never shown: GTK paints a window that
// once had a GL context through GL from then on.
bool choose_hardware_acceleration(WebKitSettings* settings) {
  // Starts as software, so any failure on the way keeps compositing in software: no GdkWindow, no
  // context, a context that will not realise, or no renderer string.
  bool software = true;
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_realize(probe);
  GdkWindow* gdk = gtk_widget_get_window(probe);
  GError* error = nullptr;
  GdkGLContext* gl = gdk ? gdk_window_create_gl_context(gdk, &error) : nullptr;
  if (gl && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    software = !renderer || is_software_renderer(renderer);
    gdk_gl_context_clear_current();
  }
  if (error) g_error_free(error);
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(probe);
  if (software)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The same flag later chooses the backdrop colour and the outline handling in
  // create_main_window.
  return software;
}

}  // namespace

// Impl starts with a null window, handle and control. The body fills them in once both impl_ and
// window_ exist, because the handle and the window control are both built from window_.
WebShell::WebShell(const AppContext& ctx, std::string key, CommandHandler handler)
    : impl_(new Impl{ctx, std::move(key), std::move(handler), nullptr, nullptr, nullptr}), window_(std::make_shared<MainWindow>()) {
  handle_ = make_shell_handle(window_);
  impl_->window = window_;
  impl_->recovery.window = window_;
  impl_->handle = handle_;
  impl_->control = make_window_control(window_);
}

WebShell::~WebShell() = default;

// Order matters here. The data manager and the scheme go on the context, and the script and the
// message handler on the content manager, before the view is made from them. The page is loaded
// only after the window is shown and every signal is connected.
Status WebShell::create_main_window() {
  const WindowConfig& cfg = impl_->ctx.config.window;
  window_->label = cfg.label;

  // The page's local storage lives in the local application-data folder.
  std::optional<std::filesystem::path> data = local_app_data_dir();
  // This fails before any WebKit or GTK object is created.
  if (!data) return Status::failure("no folder for the web view's data (neither XDG_DATA_HOME nor HOME is set)");
  const std::filesystem::path cache =
      std::filesystem::path(g_get_user_cache_dir()) / impl_->ctx.config.identifier;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(impl_->context, std::string(PAGE_SCHEME).c_str(), on_page_request,
                                         impl_.get(), nullptr);
  // Marked CORS-enabled so that the page's fetch() calls to its own scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(impl_->context), std::string(PAGE_SCHEME).c_str());
  save_downloads_in_download_folder(impl_->context);
  load_page_events_module(impl_->context);

  impl_->content = webkit_user_content_manager_new();
  const std::string script = bridge_script(impl_->key);
  // The pattern limits the bridge script to the top frame of pages on the program's own origin.
  const std::string own_pages = std::string(PAGE_ORIGIN) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(impl_->content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_script_message), impl_.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, BRIDGE_HANDLER,
                                                                              nullptr))
    return Status::failure("cannot register the message bridge");

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(toplevel);
  window_->window = win;
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (cfg.transparent) {
    // An RGBA visual lets the desktop show through where the page is
    // transparent (where a compositor runs).
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toplevel)))
      gtk_widget_set_visual(toplevel, rgba);
    gtk_widget_set_app_paintable(toplevel, TRUE);
  }
  if (!impl_->ctx.icons.empty()) {
    GList* list = nullptr;
    // The list only borrows the pixbufs; g_list_free frees its links after GTK has taken the
    // icons.
    for (const Pixbuf& icon : impl_->ctx.icons) list = g_list_append(list, icon.get());
    gtk_window_set_icon_list(win, list);
    g_list_free(list);
  }
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_window_destroy), window_.get());

  // Installed before the view exists, since WebKit can fail while it starts its helper processes
  // for the view.
  end_on_web_view_fatal_error(impl_->recovery);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Chosen before the view is made, so the view is created with the chosen policy.
  window_->software_rendering = choose_hardware_acceleration(settings);
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                   "user-content-manager", impl_->content, "settings", settings,
                                                   nullptr));
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  window_->view = view;
  if (cfg.transparent) {
    // Composited in software, WebKit blends every repaint over the frame
    // it keeps instead of replacing it (WebKit bug 319864), so whatever
    // was once behind a translucent pixel stays as a ghost. There the page
    // gets an opaque backdrop, black until the page reports its bar's own
    // colour (window_shape.hpp); a fresh frame then covers the old one
    // entirely.
    GdkRGBA backdrop{0, 0, 0, window_->software_rendering ? 1.0 : 0.0};
    webkit_web_view_set_background_color(view, &backdrop);
  }
  follow_bar_outline(*window_, impl_->content, own_pages, cfg.transparent && window_->software_rendering);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  reload_when_web_process_ends(view, impl_->recovery);
  follow_page_events_module(*window_);
  // First: a press on the bar's edge resizes the window and goes no further.
  grip_bar_edges(*window_);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), window_.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), window_.get());
  gtk_container_add(GTK_CONTAINER(toplevel), view_widget);

  gtk_widget_show_all(toplevel);
  // Kept in recovery, so a reload after a dead web process loads the same page.
  impl_->recovery.page = std::string(PAGE_ORIGIN) + "/" + cfg.url;
  webkit_web_view_load_uri(view, impl_->recovery.page.c_str());
  return ok_status();
}

// 0 unless the web-process recovery gave up on the page; it sets 1 before quitting the main loop.
int WebShell::exit_code() const { return impl_->recovery.exit_code; }

// Runs body as an async function body with no arguments. done is called once: at once with an
// error when the view is gone, otherwise from the finish callback.
void WebShell::eval(const std::string& body, std::function<void(Result<Json>)> done) {
  if (!window_->view) {
    done(Error{"the window is gone"});
    return;
  }
  // Heap-held because it crosses into a C callback; the unique_ptr there frees it on both paths.
  auto* callback = new std::function<void(Result<Json>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      window_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<Json>)>> cb(static_cast<std::function<void(Result<Json>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "evaluation failed";
          if (error) g_error_free(error);
          (*cb)(Error{text});
          return;
        }
        // An undefined result, or JSON text that fails to parse, answers null rather than an
        // error. A body that returns 42 gives 42, and one that returns nothing gives null.
        Json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          char* json = jsc_value_to_json(value, 0);
          if (json) out = Json::parse(json, nullptr, false);
          g_free(json);
          if (out.is_discarded()) out = nullptr;
        }
        g_object_unref(value);
        (*cb)(out);
      },
      callback);
}

}  // namespace velmira
