/*
 * Records every page command, then answers it from a script, holds it for a later release, or
 * passes the window commands and copy_to_clipboard to the real command table. One mutex guards the
 * record, the scripted answers, the held command names and the queues of held calls. handle and
 * release let go of it before any call is answered, so a responder never runs under the lock.
 * script keeps a command either held or answered, never both, and release answers held calls
 * oldest first.
 */
#include "shell/scripted_backend.hpp"

#include "commands/command_table.hpp"

namespace velmira {
namespace {

// These commands reach dispatch_command when no script answers or holds them; every other
// unscripted command is answered with null.
bool runs_for_real(const std::string& name) {
  for (const char* real : {"resize_window", "set_always_on_top", "minimize_window", "start_drag", "close_app",
                           "copy_to_clipboard"})
    if (name == real) return true;
  return false;
}

}  // namespace

Answer answer_from_json(const Json& answer) {
  // A missing "ok" counts as false, so {"value":1} alone falls through to the error text, while
  // {"ok":true} without a value answers null.
  if (answer.is_object() && answer.value("ok", false)) return answer.contains("value") ? answer["value"] : Json(nullptr);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return Error{answer["error"].get<std::string>()};
  return Error{"scripted answer is neither {\"ok\":true,...} nor {\"ok\":false,\"error\":...}"};
}

bool ScriptedBackend::handle(Invocation inv) {
  std::unique_lock<std::mutex> lock(mutex_);
  record_.push_back(Json{{"cmd", inv.name}, {"args", inv.args}});
  if (holding_.count(inv.name)) {
    held_[inv.name].push_back(std::move(inv));
    return true;
  }
  if (auto it = answers_.find(inv.name); it != answers_.end()) {
    Answer answer = answer_from_json(it->second);
    lock.unlock();
    respond_to_command(inv, std::move(answer));
    return true;
  }
  lock.unlock();
  if (runs_for_real(inv.name)) return dispatch_command(std::move(inv));
  respond_to_command(inv, Json(nullptr));
  return true;
}

Json ScriptedBackend::commands(bool clear) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::array();
  for (const Json& c : record_) out.push_back(c);
  if (clear) record_.clear();
  return out;
}

void ScriptedBackend::script(const std::string& cmd, const Json& answer, bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hold) {
    holding_.insert(cmd);
    answers_.erase(cmd);
  } else {
    holding_.erase(cmd);
    answers_[cmd] = answer;
  }
}

Status ScriptedBackend::release(const std::string& cmd, const Json& answer) {
  Invocation inv;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(cmd);
    if (it == held_.end() || it->second.empty()) return Status::failure("no held call of " + cmd);
    inv = std::move(it->second.front());
    it->second.pop_front();
  }
  respond_to_command(inv, answer_from_json(answer));
  return ok_status();
}

}  // namespace velmira
