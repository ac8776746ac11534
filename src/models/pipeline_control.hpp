#pragma once
// How the model commands start and restart the capture pipeline. Passed in
// rather than called directly, so that the model store does not depend on the
// audio subsystem and tests can watch the calls.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace velmira {

struct PipelineControl {
  // Idempotent start; its error is dropped by the callers here.
  std::function<Status(AppHandlePtr)> start;
  // Stop, pause, start again with exactly one pipeline left running.
  std::function<void(AppHandlePtr)> restart;
  // Makes `model_id`, whose file is `file`, the current speech model only
  // once the restarted pipeline has loaded that file: empty then; otherwise
  // the reason, with the previous model current and running again. When
  // unset, callers store the id and `restart` without waiting.
  std::function<std::string(AppHandlePtr, const std::string& model_id, const std::filesystem::path& file)>
      switch_model;
};

}  // namespace velmira
