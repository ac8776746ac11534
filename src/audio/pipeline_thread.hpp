#pragma once
// Named, detached threads for the pipeline's workers.
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace velmira {

// Linux keeps at most 15 characters of a thread's name.
std::string kernel_thread_name(const std::string& name);

// Starts `body` on a detached thread with the default 2 MiB stack, named
// `name` (cut to what Linux keeps). Nobody can join it. The error is the
// operating system's text of the failed creation; `body` is then destroyed
// without having run.
// The error of a thread creation that failed with the system's `code`, as
// start_pipeline returns it.
Status thread_creation_error(int code);

Status spawn_named_thread(const std::string& name, std::function<void()> body);

}  // namespace velmira
