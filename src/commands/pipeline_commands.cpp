#include "commands/pipeline_commands.hpp"

#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "core/process_values.hpp"

namespace velmira {

void set_audio_source_body(const std::string& source, const AppHandlePtr& handle) {
  const bool changed = source != current_audio_source();
  {
    auto value = AUDIO_SOURCE.lock();
    if (!value.poisoned()) *value = source;
  }
  // The capture thread reads the source once when it starts, so a change
  // while stopped simply waits for the next start.
  if (changed && CAPTURE_RUNNING.load()) restart_pipeline(handle);
}

Answer start_audio_capture_body(const AppHandlePtr& handle) {
  Status started = start_pipeline(handle);
  if (!started) return Error{started.error()};
  return Json(nullptr);
}

void stop_audio_capture_body() { stop_pipeline(); }

void set_asr_model_body(const std::string& model_name, const AppHandlePtr& handle) {
  {
    auto value = CURRENT_ASR_MODEL.lock();
    if (!value.poisoned()) *value = model_name;
  }
  restart_pipeline(handle);
}

}  // namespace velmira
