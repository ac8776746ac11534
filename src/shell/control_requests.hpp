#pragma once
// The test control's requests: evaluate script in the page, emit an event,
// read the window and the clipboard, and script the stand-in back end.
#include "core/invocation.hpp"
#include "shell/scripted_backend.hpp"
#include "shell/web_shell.hpp"

namespace velmira {

// Answers one request ({"op": ...}) with {"ok": true, "value"?} or
// {"ok": false, "error"}. Runs on the connection's thread; whatever touches
// the window goes through the main thread. `scripted` is null unless the
// program runs with --scripted-backend.
Json control_request(WebShell& shell, ScriptedBackend* scripted, const Json& req);

}  // namespace velmira
