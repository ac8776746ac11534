#pragma once
// Speech-model download: one Whisper file from the mirror and then the hub,
// each through every proxy candidate (the HTTP client's default proxy last),
// with the system's curl tool as the last resort. Written to "<file>.part"
// and moved into place only when complete; never resumed. A finished
// download becomes the current model and restarts the pipeline.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "models/pipeline_control.hpp"
#include "platform/app_handle.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace velmira {

struct WhisperModelEntry {
  std::string_view id;
  std::string_view file_name;
  std::uint64_t expected_size;  // used when a response has no usable length
};

// The entry for an id ("tiny", "base", "small", "turbo", "large-v3-turbo").
std::optional<WhisperModelEntry> whisper_model_entry(std::string_view model_id);

// Payload of "model-download-progress"; keys in field order.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  float percent = 0;
  std::string status;  // "downloading" or "completed"
};
nlohmann::ordered_json to_json(const DownloadProgress& p);

// Percent of a running download, computed in 32-bit floating point (a total
// of 0 counts as 1) and capped at 99.9: only "completed" says 100.
float download_percent(std::uint64_t downloaded, std::uint64_t total);

// Sends "model-download-progress"; the emit's error is returned for the caller to drop.
Status emit_download_progress(AppHandle& handle, const DownloadProgress& progress);

// Final paths of the speech-model files being downloaded: one writer per file.
extern Guarded<std::unordered_set<std::string>>& SPEECH_DOWNLOADS;  // never destroyed: detached downloads may outlive exit

// The body shared by `download_model` and the automatic first download.
// Returns the success text shown to the page, or the error text. A model
// already found anywhere succeeds at once without an event. A second call
// for a file that is being downloaded fails at once with
// "模型 <file> 正在下载中，请稍候". On success: `pipeline.switch_model`
// (which makes the id current only once its file has loaded; when unset,
// CURRENT_ASR_MODEL = the id and `pipeline.restart`), then the "completed"
// progress event and "model-switched". A file that does not load is removed,
// leaves the previous model current and fails with "model-switched"
// {success: false}.
Result<std::string> download_whisper_model(const AppHandlePtr& handle, std::string_view model_id,
                                           const PipelineControl& pipeline);

}  // namespace velmira
