#pragma once
// Speech-model download: one Whisper file from the mirror and then the hub,
// each through every proxy candidate (the HTTP client's default proxy last),
// with the system's curl tool as the last resort. Written to "<file>.part"
// (made anew, never through a link) and moved into place only when it is
// what the server announced (Content-Length or X-Linked-Size, the SHA-256 of
// X-Linked-Etag) and passes check_model_file; a partial answer, an unasked
// content coding or an HTML page fails its attempt. Never resumed. A
// finished download becomes the current model and restarts the pipeline.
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
//
// status "downloading": a running attempt (bytes of the current attempt).
// status "completed": the model is in place; both byte counts are its size
//   in whole MB × 1,048,576 and percent is 100.
// status "failed": the download ended without a model, whatever the path
//   (an unknown id, every source and the curl tool refused or failed, the
//   partial file could not be made, the rename failed, the file did not
//   load), for `download_model`
//   and the automatic first download alike. model_id, downloaded_bytes,
//   total_bytes and percent are as the last event left them (0, the table's
//   size and 0 when none was sent); one more key, "error", follows status
//   with the error text that the command returns. Not sent when the call
//   failed only because the same file is already being downloaded (that
//   download goes on and reports for itself).
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  float percent = 0;
  std::string status;  // "downloading", "completed" or "failed"
};
nlohmann::ordered_json to_json(const DownloadProgress& p);

// The "failed" payload: the progress as it stood, status "failed", then "error".
nlohmann::ordered_json failed_download_json(const DownloadProgress& last, const std::string& error);

// Percent of a running download, computed in 32-bit floating point (a total
// of 0 counts as 1) and capped at 99.9: only "completed" says 100.
float download_percent(std::uint64_t downloaded, std::uint64_t total);

// Sends "model-download-progress"; the emit's error is returned for the caller to drop.
Status emit_download_progress(AppHandle& handle, const DownloadProgress& progress);

// Final paths of the speech-model files being downloaded: one writer per file.
extern Guarded<std::unordered_set<std::string>>& SPEECH_DOWNLOADS;  // never destroyed: detached downloads may outlive exit

// The body shared by `download_model` and the automatic first download.
// Returns the success text shown to the page, or the error text. A model
// already found anywhere (find_whisper_model: it passes its check) succeeds
// at once without an event; a file at the final path that fails the check
// is moved aside to "<file>.rejected" and the model is fetched again. A
// second call for a file that is being downloaded fails at once with
// "模型 <file> 正在下载中，请稍候". On success: `pipeline.switch_model`
// (which makes the id current only once its file has loaded; when unset,
// CURRENT_ASR_MODEL = the id and `pipeline.restart`), then the "completed"
// progress event and "model-switched". A file that does not load is removed,
// leaves the previous model current and fails with "model-switched"
// {success: false}.
Result<std::string> download_whisper_model(const AppHandlePtr& handle, std::string_view model_id,
                                           const PipelineControl& pipeline);

}  // namespace velmira
