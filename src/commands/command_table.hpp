#pragma once
// dispatch_command: the back end's handler of page commands.
#include "core/invocation.hpp"

namespace velmira {

// Handles `inv` when its name is one of the 22 commands (matched exactly):
// synchronous bodies answer before this returns, asynchronous ones answer
// from a task on the shared run time. Returns false for any other name; the
// caller then rejects the call with not_found_text().
bool dispatch_command(Invocation inv);

// "Command " + name + " not found".
std::string not_found_text(const std::string& name);

}  // namespace velmira
