#pragma once
// Test control: a Unix socket (mode 0600) that takes one JSON request per
// line and answers one JSON line each. Off unless --control-socket is given.
#include <functional>
#include <string>

#include "platform/result.hpp"
#include "core/invocation.hpp"

namespace velmira {

// Called on the connection's own thread for every request.
using ControlHandler = std::function<Json(const Json& request)>;

// Listens on `path` from a thread of its own for the life of the process.
// An existing socket at `path` is replaced; anything else there is an error.
Status start_control_socket(const std::string& path, ControlHandler handler);

// Removes the socket file, unless something else has taken its place; runs
// at quick_exit too.
void remove_control_socket();

}  // namespace velmira
