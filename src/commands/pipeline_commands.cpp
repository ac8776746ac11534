#include "commands/pipeline_commands.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "commands/speech_model_switch.hpp"
#include "core/process_values.hpp"
#include "models/model_folders.hpp"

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

Answer set_asr_model_body(const std::string& model_name, const AppHandlePtr& handle) {
  // An empty id reads as "base" wherever the current model is read.
  const std::string id = model_name.empty() ? "base" : model_name;
  const std::optional<std::filesystem::path> file = find_whisper_model(id, handle);
  std::string why = file ? switch_speech_model(handle, model_name, *file) : fmt::format("未找到模型 {} 的文件", id);
  if (why.empty()) return Json(nullptr);
  emit_failed_model_switch(*handle, model_name);
  return Error{file ? fmt::format("模型 {} 无法加载: {}", id, why) : why};
}

}  // namespace velmira
