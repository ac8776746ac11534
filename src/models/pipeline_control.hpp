#pragma once
// How the model commands start and restart the capture pipeline. Passed in
// rather than called directly, so that the model store does not depend on the
// audio subsystem and tests can watch the calls.
#include <functional>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace velmira {

struct PipelineControl {
  // Idempotent start; its error is dropped by the callers here.
  std::function<Status(AppHandlePtr)> start;
  // Stop, pause, start again with exactly one pipeline left running.
  std::function<void(AppHandlePtr)> restart;
};

}  // namespace velmira
