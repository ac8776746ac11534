#include "shell/web_shell.hpp"

#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "commands/command_table.hpp"
#include "platform/folders.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_assets.hpp"
#include "shell/shell_handle.hpp"
#include "shell/window_shape.hpp"

namespace velmira {

using Json = nlohmann::ordered_json;

struct WebShell::Impl {
  const AppContext& ctx;
  std::string key;
  CommandHandler handler;
  std::shared_ptr<MainWindow> window;
  AppHandlePtr handle;
  std::shared_ptr<WindowControl> control;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string page{};  // the page's address, loaded again after a web process ended
  bool page_committed = false;  // a page of the first load was committed
  gint64 last_reload = 0;       // monotonic time of the last reload, 0 before one
  int quick_ends = 0;           // reloads in a row whose web process ended soon after
  int exit_code = 0;
};

namespace {

// ---- the local scheme ----

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WebShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageAsset asset = is_own_page(uri ? uri : "") ? serve_page_asset(*impl->ctx.assets, path ? path : "")
                                                : PageAsset{404, "text/plain", "not found"};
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

// ---- downloads ----

// Paths given to downloads whose files may not exist yet: two saves decided
// before the first one's file is created must not get the same name. A path
// is let go once its download has ended (its file exists, or it failed).
std::set<std::filesystem::path>& claimed_downloads() {
  static std::set<std::filesystem::path> claimed;
  return claimed;
}

void on_download_ended(WebKitDownload* download, gpointer) {
  if (auto* path = static_cast<std::filesystem::path*>(g_object_get_data(G_OBJECT(download), "velmira-path")))
    claimed_downloads().erase(*path);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::optional<std::filesystem::path> folder = downloads_dir();
  if (!folder) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  const std::filesystem::path target = unique_download_path(*folder, suggested ? suggested : "", claimed_downloads());
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  claimed_downloads().insert(target);
  g_object_set_data_full(G_OBJECT(download), "velmira-path", new std::filesystem::path(target),
                         [](gpointer p) { delete static_cast<std::filesystem::path*>(p); });
  g_signal_connect(download, "finished", G_CALLBACK(on_download_ended), nullptr);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<WebShell::Impl*>(data);
  NavigationDecision decided = NavigationDecision::Refuse;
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
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* impl = static_cast<WebShell::Impl*>(data);
  impl->window->listeners.clear();
  impl->page_committed = true;
}

// ---- the web process ----

// A web process that ends soon after each of this many reloads in a row is
// not going to keep the page; the program ends instead of reloading for ever.
constexpr int QUICK_ENDS_TO_GIVE_UP = 3;
constexpr gint64 QUICK_END_US = 10 * G_USEC_PER_SEC;

// Ends the program for a web view that cannot go on; before the first page
// was committed it is a failed start.
[[noreturn]] void end_for_web_view(const WebShell::Impl& impl, const std::string& why) {
  std::fprintf(stderr, "%sweb view: %s\n", impl.page_committed ? "" : "Failed to setup app: ", why.c_str());
  std::fflush(nullptr);
  std::quick_exit(1);
}

// WebKit ends the process (a fatal GLib error, which aborts) when it cannot
// start its helper processes: a broken installation, or a web process that
// dies while it is being started. Say so in one line and end normally.
void on_webkit_fatal_error(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
  end_for_web_view(*static_cast<WebShell::Impl*>(data), message ? message : "a fatal error");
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
  auto* impl = static_cast<WebShell::Impl*>(data);
  if (impl->window->view != view) return;  // the window is going away
  const char* why = termination_text(reason);
  if (!impl->page_committed) end_for_web_view(*impl, std::string("the web process ") + why + " before the page loaded");
  const gint64 now = g_get_monotonic_time();
  impl->quick_ends = impl->last_reload && now - impl->last_reload < QUICK_END_US ? impl->quick_ends + 1 : 0;
  if (impl->quick_ends >= QUICK_ENDS_TO_GIVE_UP) {
    std::fprintf(stderr, "the web process %s again within 10 s of each of %d reloads in a row; giving up\n", why,
                 QUICK_ENDS_TO_GIVE_UP);
    std::fflush(stderr);
    impl->exit_code = 1;
    gtk_main_quit();
    return;
  }
  std::fprintf(stderr, "the web process %s; loading the page again\n", why);
  std::fflush(stderr);
  impl->last_reload = now;
  impl->window->listeners.clear();
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<WebShell::Impl*>(p);
        if (impl->window->view) webkit_web_view_load_uri(impl->window->view, impl->page.c_str());
        return G_SOURCE_REMOVE;
      },
      impl, nullptr);
}

// ---- presses, for moves started by the page ----

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<MainWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->press = {true, event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<MainWindow*>(data)->press.held = false;
  return FALSE;
}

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
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending](Answer answer) {
    std::string text = answer_text(answer);
    post_to_main([pending, text = std::move(text)] { pending->send(text); });
  };
}

Result<Json> number_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return Error{std::string("argument `") + key + "` must be a number"};
  return Json(it->get<double>());
}

Answer status_answer(const Status& s) { return s ? Answer(Json(nullptr)) : Answer(Error{s.error()}); }

// The shell's own functions, run on the main thread once the permission
// table allowed them.
Answer run_shell_function(WebShell::Impl& impl, const std::string& fn, const Json& args) {
  MainWindow& w = *impl.window;
  if (fn == "event|listen") {
    auto ev = args.find("event");
    if (ev == args.end() || !ev->is_string()) return Error{"argument `event` must be a string"};
    const long long id = ++w.last_listener;
    w.listeners[id] = ev->get<std::string>();
    return Json(id);
  }
  if (fn == "event|unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) return Error{"argument `eventId` must be an integer"};
    w.listeners.erase(id->get<long long>());
    return Json(nullptr);
  }
  if (fn == "window|start_dragging") return status_answer(w.start_move_drag());
  if (fn == "window|toggle_maximize") return status_answer(w.toggle_maximize());
  if (fn == "window|close") return status_answer(w.close());
  if (fn == "window|minimize") return status_answer(w.minimize());
  if (fn == "window|set_always_on_top") {
    auto v = args.find("value");
    if (v == args.end() || !v->is_boolean()) return Error{"argument `value` must be a boolean"};
    return status_answer(w.set_keep_above(v->get<bool>()));
  }
  if (fn == "window|set_size") {
    Result<Json> width = number_arg(args, "width");
    if (!width) return Error{width.error()};
    Result<Json> height = number_arg(args, "height");
    if (!height) return Error{height.error()};
    return status_answer(w.resize(width->get<double>(), height->get<double>()));
  }
  if (fn == "opener|open_url") {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return Error{"argument `url` must be a string"};
    const std::string& u = url->get_ref<const std::string&>();
    if (!url_in_scope(u, impl.ctx.config.opener_url_scope)) return Error{"url `" + u + "` is outside the opener's scope"};
    return status_answer(impl.handle->open_with_default_handler(u));
  }
  return Error{"shell function `" + fn + "` not found"};
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<WebShell::Impl*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  char* json = jsc_value_to_json(value, 0);
  const std::string message = json ? json : "";
  g_free(json);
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
    pending->send(answer_text(allowed ? run_shell_function(*impl, fn, call->args) : Answer(Error{allowed.error()})));
    return TRUE;
  }
  Invocation inv;
  inv.name = call->cmd;
  inv.args = std::move(call->args);
  inv.handle = impl->handle;
  inv.window = impl->control;
  inv.respond = responder_for(pending);
  const std::string name = inv.name;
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
  return software;
}

}  // namespace

WebShell::WebShell(const AppContext& ctx, std::string key, CommandHandler handler)
    : impl_(new Impl{ctx, std::move(key), std::move(handler), nullptr, nullptr, nullptr}), window_(std::make_shared<MainWindow>()) {
  handle_ = make_shell_handle(window_);
  impl_->window = window_;
  impl_->handle = handle_;
  impl_->control = make_window_control(window_);
}

WebShell::~WebShell() = default;

Status WebShell::create_main_window() {
  const WindowConfig& cfg = impl_->ctx.config.window;
  window_->label = cfg.label;

  // The page's local storage lives in the local application-data folder.
  std::optional<std::filesystem::path> data = local_app_data_dir();
  if (!data) return Status::failure("no folder for the web view's data (neither XDG_DATA_HOME nor HOME is set)");
  const std::filesystem::path cache =
      std::filesystem::path(g_get_user_cache_dir()) / impl_->ctx.config.identifier;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(impl_->context, std::string(PAGE_SCHEME).c_str(), on_page_request,
                                         impl_.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(impl_->context), std::string(PAGE_SCHEME).c_str());
  g_signal_connect(impl_->context, "download-started", G_CALLBACK(on_download_started), nullptr);

  impl_->content = webkit_user_content_manager_new();
  const std::string script = bridge_script(impl_->key);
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
    for (const Pixbuf& icon : impl_->ctx.icons) list = g_list_append(list, icon.get());
    gtk_window_set_icon_list(win, list);
    g_list_free(list);
  }
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_window_destroy), window_.get());

  // WebKit logs in the default domain.
  g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    on_webkit_fatal_error, impl_.get());
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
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
    if (window_->software_rendering) follow_bar_outline(win, view, impl_->content, own_pages);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl_.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), window_.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), window_.get());
  gtk_container_add(GTK_CONTAINER(toplevel), view_widget);

  gtk_widget_show_all(toplevel);
  impl_->page = std::string(PAGE_ORIGIN) + "/" + cfg.url;
  webkit_web_view_load_uri(view, impl_->page.c_str());
  return ok_status();
}

int WebShell::exit_code() const { return impl_->exit_code; }

void WebShell::eval(const std::string& body, std::function<void(Result<Json>)> done) {
  if (!window_->view) {
    done(Error{"the window is gone"});
    return;
  }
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
