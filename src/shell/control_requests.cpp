/*
 * Answers one control request by its op. The ops eval, emit, window and clipboard work with the
 * live shell; commands, script and release need the ScriptedBackend. Work that touches the window
 * or the clipboard is handed to the main thread while the connection's thread blocks on its
 * result.
 */
#include "shell/control_requests.hpp"

#include <future>
#include <memory>
#include <string>

#include "core/process_values.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"

namespace velmira {
namespace {

Json fail(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
Json ok(Json value = nullptr) { return Json{{"ok", true}, {"value", std::move(value)}}; }

}  // namespace

Json control_request(WebShell& shell, ScriptedBackend* scripted, const Json& req) {
  // A request without op reads as "" and ends in the unknown-op answer.
  const std::string op = req.value("op", "");
  if (op == "eval") {
    if (!req.contains("js") || !req["js"].is_string()) return fail("eval needs js");
    // Shared ownership lets both the queued eval callback and this thread hold the promise until
    // the value is set.
    auto result = std::make_shared<std::promise<Result<Json>>>();
    const std::string js = req["js"].get<std::string>();
    post_to_main([&shell, js, result] { shell.eval(js, [result](Result<Json> r) { result->set_value(std::move(r)); }); });
    // This thread waits here, which also keeps `shell` and `js` alive for the posted work.
    Result<Json> r = result->get_future().get();
    return r ? ok(std::move(r).value()) : fail(r.error());
  }
  if (op == "emit") {
    const AppHandlePtr* handle = APP_HANDLE.get();
    if (!handle) return fail("APP_HANDLE is not set");
    Status s = (*handle)->emit(req.value("event", ""), req.value("payload", Json(nullptr)));
    return s ? Json{{"ok", true}} : fail(s.error());
  }
  if (op == "window") {
    auto window = shell.window();
    return ok(run_on_main<Json>([window] { return window->state(); }));
  }
  if (op == "clipboard") return ok(run_on_main<std::string>([] { return clipboard_text(); }));
  // Every op after this point needs the scripted backend.
  if (!scripted) return fail("op " + op + " needs --scripted-backend");
  if (op == "commands") return ok(scripted->commands(req.value("clear", false)));
  if (op == "script") {
    scripted->script(req.value("cmd", ""), req.value("answer", Json(nullptr)), req.value("hold", false));
    return Json{{"ok", true}};
  }
  if (op == "release") {
    Status s = scripted->release(req.value("cmd", ""), req.value("answer", Json(nullptr)));
    return s ? Json{{"ok", true}} : fail(s.error());
  }
  return fail("unknown op " + op);
}

}  // namespace velmira
