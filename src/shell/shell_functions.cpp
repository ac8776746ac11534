/*
 * Runs the shell functions named in the bridge's "group|name" form by comparing the name against
 * each known one in turn. Each function checks and converts its arguments before it touches the
 * window or the handle. Listener ids come from the window's own counter, and opener URLs are
 * checked against the scope before the default handler sees them.
 */
#include "shell/shell_functions.hpp"

#include "shell/permission_table.hpp"

namespace velmira {
namespace {

// Returns the argument as a double JSON number, so an integer 300 comes back as 300.0. A missing
// key and a string such as "300" both give the error.
Result<Json> number_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return Error{std::string("argument `") + key + "` must be a number"};
  return Json(it->get<double>());
}

Answer status_answer(const Status& s) { return s ? Answer(Json(nullptr)) : Answer(Error{s.error()}); }

}  // namespace

Answer run_shell_function(MainWindow& w, AppHandle& handle, const std::vector<std::string>& opener_scope,
                          const std::string& fn, const Json& args) {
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
    // Erasing an unknown id is no error; unlisten answers null either way.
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
    // Both sizes are checked before either is used, so a bad height leaves the window untouched.
    return status_answer(w.resize(width->get<double>(), height->get<double>()));
  }
  if (fn == "opener|open_url") {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return Error{"argument `url` must be a string"};
    const std::string& u = url->get_ref<const std::string&>();
    if (!url_in_scope(u, opener_scope)) return Error{"url `" + u + "` is outside the opener's scope"};
    return status_answer(handle.open_with_default_handler(u));
  }
  return Error{"shell function `" + fn + "` not found"};
}

}  // namespace velmira
