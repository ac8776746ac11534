#include "shell/shell_handle.hpp"

#include "platform/folders.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"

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
      const std::string script = event_delivery_script(event, payload_json);
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return ok_status();
  }
  std::shared_ptr<MainWindow> w_;
};

}  // namespace

AppHandlePtr make_shell_handle(std::shared_ptr<MainWindow> window) {
  return std::make_shared<ShellHandle>(std::move(window));
}

}  // namespace velmira
