/*
 * Binds the model commands to the real pipeline. capture_pipeline_control packages start, restart
 * and model switching as callbacks for the catalogue and download code. Each body turns those
 * results into a JSON answer or an error text.
 */
#include "commands/model_commands.hpp"

#include "audio/pipeline.hpp"
#include "commands/speech_model_switch.hpp"
#include "models/speech_catalogue.hpp"
#include "models/whisper_download.hpp"

namespace velmira {

PipelineControl capture_pipeline_control() {
  return {[](AppHandlePtr app) { return start_pipeline(std::move(app)); },
          [](AppHandlePtr app) { restart_pipeline(std::move(app)); },
          [](AppHandlePtr app, const std::string& model_id, const std::filesystem::path& file) {
            return switch_speech_model(app, model_id, file);
          }};
}

Answer get_available_models_body(const AppHandlePtr& handle) {
  Json list = Json::array();
  // Entries keep the order get_available_models returns them in.
  for (const ModelInfo& m : get_available_models(handle)) list.push_back(to_json(m));
  return list;
}

Answer check_and_auto_download_model_body(const AppHandlePtr& handle) {
  return Json(to_json(check_and_auto_download_model(handle, capture_pipeline_control())));
}

Answer download_model_body(const AppHandlePtr& handle, const std::string& model_id) {
  Result<std::string> r = download_whisper_model(handle, model_id, capture_pipeline_control());
  if (!r.ok()) return Error{r.error()};
  return Json(*r);
}

}  // namespace velmira
