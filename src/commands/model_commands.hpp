#pragma once
// Bodies of the page commands get_available_models,
// check_and_auto_download_model and download_model, bound to the real
// capture pipeline.
#include <string>

#include "core/invocation.hpp"
#include "models/pipeline_control.hpp"

namespace velmira {

// start_pipeline and restart_pipeline of the audio subsystem.
PipelineControl capture_pipeline_control();

// A JSON array of the four catalogue entries.
Answer get_available_models_body(const AppHandlePtr& handle);
// One AutoDownloadStatus object.
Answer check_and_auto_download_model_body(const AppHandlePtr& handle);
// The success text as a JSON string, or the error text.
Answer download_model_body(const AppHandlePtr& handle, const std::string& model_id);

}  // namespace velmira
