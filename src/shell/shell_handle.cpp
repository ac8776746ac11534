#include "shell/shell_handle.hpp"

#include "platform/folders.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_events/page_event_names.hpp"

namespace velmira {
namespace {

class ShellHandle final : public AppHandle {
 public:
  explicit ShellHandle(std::shared_ptr<MainWindow> w) : w_(std::move(w)) {}

  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    return deliver(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  Status emit_text(const std::string& event, const std::string& payload_json) override {
    // The text goes into a script as it stands, so it must be JSON.
    if (!nlohmann::ordered_json::accept(payload_json)) return Status::failure("payload of " + event + " is not JSON");
    return deliver(event, payload_json);
  }
  std::optional<std::filesystem::path> app_data_dir() override { return roaming_app_data_dir(); }
  std::optional<std::filesystem::path> app_local_data_dir() override { return local_app_data_dir(); }
  Status open_with_default_handler(const std::string& target) override {
    return velmira::open_with_default_handler(target);
  }

 private:
  Status deliver(const std::string& event, std::string payload_json) {
    std::shared_ptr<MainWindow> w = w_;
    post_to_main([w, event, payload_json = std::move(payload_json)] {
      if (!w->view || !w->has_listener(event)) return;
      // Through the module in the web process, which calls the page's
      // delivery function without compiling anything (page_events/).
      if (w->events_by_message) {
        GVariant* params[] = {utf8_string(event), utf8_string(payload_json)};
        webkit_web_view_send_message_to_page(
            w->view, webkit_user_message_new(PAGE_EVENT_MESSAGE, g_variant_new_tuple(params, 2)), nullptr, nullptr,
            nullptr);
        return;
      }
      // Without it, one fixed function with the event as its arguments: a
      // script text made for each event would be compiled, and kept, once
      // per event.
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "event", utf8_string(event));
      g_variant_builder_add(&args, "{sv}", "payload", utf8_string(payload_json));
      // Held here whether or not the call sinks the floating reference.
      GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
      const std::string& body = event_delivery_body();
      webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()),
                                                     arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
      g_variant_unref(arguments);
    });
    return ok_status();
  }
  // A GVariant string holds UTF-8 only; an event name that is not is
  // delivered with U+FFFD in place of its broken bytes, as JSON text would
  // have it.
  static GVariant* utf8_string(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return g_variant_new_string(text.c_str());
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* v = g_variant_new_string(valid);
    g_free(valid);
    return v;
  }
  std::shared_ptr<MainWindow> w_;
};

}  // namespace

AppHandlePtr make_shell_handle(std::shared_ptr<MainWindow> window) {
  return std::make_shared<ShellHandle>(std::move(window));
}

}  // namespace velmira
