// Loaded by WebKit into the web process of the program's own page.
//
// The page's script engine sees only its own heap: the elements a script
// once touched stay alive behind their script wrappers until a full
// collection, and nothing in the engine's heap tells it that a removed
// transcript holds tens of megabytes of elements. The page itself knows: it
// calls the function this extension gives it after it has let go of a large
// part of its document (the clear button), and the engine is told that a
// large graph was abandoned, which brings its next collections forward (the
// engine's public call for this reports the graph; it collects nothing at once).
// The function is given only to the main frame of the program's own pages.

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

// The name the page calls; ui/main.js uses the same.
constexpr char ABANDONED_FUNCTION[] = "__VELMIRA_ABANDONED__";

std::string& own_pages() {
  static std::string prefix;  // the origin of the program's pages followed by "/"
  return prefix;
}

bool is_own_page(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return uri && !own_pages().empty() && std::string(uri).rfind(own_pages(), 0) == 0;
}

// The global context is the function's own: it is alive whenever the
// function runs, so a plain pointer to it is enough.
void report_abandoned(gpointer global_context) {
  JSGarbageCollect(static_cast<JSContextRef>(global_context));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !is_own_page(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // JSGarbageCollect takes the engine's C context; only this older call
  // hands it out.
  JSGlobalContextRef global_context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCValue* function = jsc_value_new_function(context, ABANDONED_FUNCTION, G_CALLBACK(report_abandoned),
                                              const_cast<OpaqueJSContext*>(global_context), nullptr, G_TYPE_NONE, 0);
  JSCValue* window = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(window, ABANDONED_FUNCTION, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(window);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

// The shell passes the origin of its own pages as the extension's data.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                                const GVariant* data) {
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) return;
  own_pages() = std::string(g_variant_get_string(const_cast<GVariant*>(data), nullptr)) + "/";
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
