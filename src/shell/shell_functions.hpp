#pragma once
// The shell's own functions that the page's bridge calls ("event|listen",
// "window|minimize", "opener|open_url" ...), each checked against the
// permission table before it gets here.
#include <string>
#include <vector>

#include "core/invocation.hpp"
#include "platform/app_handle.hpp"
#include "shell/main_window.hpp"

namespace velmira {

// Runs the shell function `fn` with `args` on `window`; main thread. URLs
// outside `opener_scope` are refused; an error for an unknown function or a
// missing or mistyped argument.
Answer run_shell_function(MainWindow& window, AppHandle& handle, const std::vector<std::string>& opener_scope,
                          const std::string& fn, const Json& args);

}  // namespace velmira
