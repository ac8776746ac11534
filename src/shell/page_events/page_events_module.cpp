// Runs inside the web process. The shell's events arrive as messages and go
// straight to the page's delivery function, as a call through the engine's
// own interface. A script sent for each event would be compiled for each
// one, which leaves some kilobytes an event that the engine's collector does
// not reckon with; at a level event every 80 ms that grew the web process by
// tens of megabytes an hour.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "shell/bridge_script.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_events/page_event_names.hpp"
#include "shell/page_events/page_heap_collection.hpp"

namespace {

using velmira::EVENT_DELIVERY;

velmira::PageHeapCollection& heap_collection() {
  static velmira::PageHeapCollection collection;
  return collection;
}

void deliver(WebKitWebPage* page, const char* event, const char* payload_json) {
  // Only the application's own pages get events: another document could
  // define a function of the same name.
  const char* uri = webkit_web_page_get_uri(page);
  if (uri == nullptr || !velmira::is_own_page(uri)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr) return;
  JSCContext* js = webkit_frame_get_js_context(frame);
  // The page keeps the context's wrapper: one made afresh for every call
  // would leave its bookkeeping with the document's global object, which
  // lives as long as the document does.
  g_object_set_data_full(G_OBJECT(page), "velmira-js-context", g_object_ref(js), g_object_unref);
  JSCValue* fn = jsc_context_get_value(js, EVENT_DELIVERY);
  if (jsc_value_is_function(fn)) {
    JSCValue* payload = jsc_value_new_from_json(js, payload_json);
    if (payload != nullptr) {
      JSCValue* result = jsc_value_function_call(fn, G_TYPE_STRING, event, JSC_TYPE_VALUE, payload, G_TYPE_NONE);
      if (result != nullptr) g_object_unref(result);
      g_object_unref(payload);
    }
  }
  // The delivery function reports its listeners' errors itself; whatever is
  // left must not stay on the context for the next call to find.
  jsc_context_clear_exception(js);
  g_object_unref(fn);
  g_object_unref(js);
  heap_collection().count_event(frame);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), velmira::PAGE_EVENT_MESSAGE) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  deliver(page, event, payload);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(velmira::PAGE_EVENTS_READY_MESSAGE, nullptr),
                                       nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
