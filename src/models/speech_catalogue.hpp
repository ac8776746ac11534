#pragma once
// The four Whisper speech models the program offers, what is on disk and
// current, and the check the page makes on entering its main view: start
// with a model that is present, or download "base" in the background.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/pipeline_control.hpp"
#include "platform/app_handle.hpp"

namespace velmira {

// One catalogue entry as sent to the page; keys in field order.
struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t size_mb = 0;
  bool exists = false;
  bool is_current = false;
};
nlohmann::ordered_json to_json(const ModelInfo& m);

// "base", "tiny", "small", "turbo", in this order. `exists`: the model's file
// is found (with the handle's folders) and passes check_model_file;
// `is_current`: the id equals CURRENT_ASR_MODEL byte for byte ("base" when
// empty or poisoned).
std::vector<ModelInfo> get_available_models(const AppHandlePtr& handle);

// Result of check_and_auto_download_model; keys in field order.
struct AutoDownloadStatus {
  bool has_model = false;
  std::string current_model_id;
  bool auto_downloading = false;
};
nlohmann::ordered_json to_json(const AutoDownloadStatus& s);

// Probes "base", "small", "tiny", "turbo" (a file that fails
// check_model_file counts as not found). The first one found becomes
// current if none is set yet, and the pipeline is started (its error
// dropped). When none is found, the automatic download of "base" is started
// as a task on the shared run time, not waited for.
AutoDownloadStatus check_and_auto_download_model(const AppHandlePtr& handle, const PipelineControl& pipeline);

// The automatic download task's body: announces itself on standard output,
// downloads "base", and writes a failure to standard error.
void run_automatic_download(const AppHandlePtr& handle, const PipelineControl& pipeline);

}  // namespace velmira
