/*
 * Builds the model list shown to the page and decides, when the main view opens, whether a usable
 * Whisper model is already on disk. Both paths call usable_model_file, which needs the file to be
 * found through the handle's folders and check_model_file to report no problem. A model that is
 * found may become CURRENT_ASR_MODEL and starts the pipeline; otherwise a background task
 * downloads "base" through download_whisper_model.
 */
#include "models/speech_catalogue.hpp"

#include <array>
#include <cstdio>

#include "core/log.hpp"
#include "core/process_values.hpp"
#include "models/model_file_checks.hpp"
#include "models/model_folders.hpp"
#include "models/whisper_download.hpp"
#include "platform/runtime.hpp"

namespace velmira {
namespace {

struct CatalogueRow {
  const char* id;
  const char* name;
  const char* description;
  std::uint32_t size_mb;
};

constexpr std::array<CatalogueRow, 4> kCatalogue = {{
    {"base", "Whisper Base (推荐 · 流畅)", "142MB · 速度与精度均衡，普通笔记本（含 8 代酷睿 i5）可流畅实时", 142},
    {"tiny", "Whisper Tiny (极速轻量)", "75MB · 占用最低，适合老旧或低功耗设备，准确率较低", 75},
    {"small", "Whisper Small (高精度 · 需较强CPU)", "466MB · 准确率更高，建议 12 代酷睿 i5 及以上", 466},
    {"turbo", "Whisper Turbo (旗舰 · 高性能CPU)", "547MB · 最高准确率，仅建议高性能处理器使用", 547},
}};

// This differs from kCatalogue's display order: with both small and tiny on disk, small is picked.
constexpr std::array<const char*, 4> kProbeOrder = {"base", "small", "tiny", "turbo"};

std::string current_model_id() {
  auto current = CURRENT_ASR_MODEL.lock();
  if (current.poisoned() || current->empty()) return "base";
  return *current;
}

}  // namespace

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["size_mb"] = m.size_mb;
  j["exists"] = m.exists;
  j["is_current"] = m.is_current;
  return j;
}

nlohmann::ordered_json to_json(const AutoDownloadStatus& s) {
  nlohmann::ordered_json j;
  j["has_model"] = s.has_model;
  j["current_model_id"] = s.current_model_id;
  j["auto_downloading"] = s.auto_downloading;
  return j;
}

namespace {

// Found, and a file the recogniser could load: a damaged file is neither
// shown as ready nor counted as a model that spares the first download.
bool usable_model_file(const char* id, const AppHandlePtr& handle) {
  const auto file = find_whisper_model(id, handle);
  return file && check_model_file(*file, ModelFileKind::WhisperGgml).empty();
}

}  // namespace

std::vector<ModelInfo> get_available_models(const AppHandlePtr& handle) {
  const std::string current = current_model_id();
  std::vector<ModelInfo> out;
  for (const CatalogueRow& row : kCatalogue) {
    out.push_back({row.id, row.name, row.description, row.size_mb, usable_model_file(row.id, handle),
                   current == row.id});
  }
  return out;
}

AutoDownloadStatus check_and_auto_download_model(const AppHandlePtr& handle, const PipelineControl& pipeline) {
  for (const char* id : kProbeOrder) {
    if (!usable_model_file(id, handle)) continue;
    {
      auto current = CURRENT_ASR_MODEL.lock();
      // Only an empty value is filled, so a model already chosen is not replaced, yet the status
      // still reports the id that was probed.
      if (!current.poisoned() && current->empty()) *current = id;
    }
    if (pipeline.start) (void)pipeline.start(handle);
    return {true, id, false};
  }
  // The lambda captures handle and pipeline by value, so the task keeps its own copies after this
  // call returns with auto_downloading set.
  spawn_task([handle, pipeline] { run_automatic_download(handle, pipeline); });
  return {false, "base", true};
}

void run_automatic_download(const AppHandlePtr& handle, const PipelineControl& pipeline) {
  print_line("[model] No local models detected. Starting automatic download for Whisper Base...");
  const Result<std::string> r = download_whisper_model(handle, "base", pipeline);
  // Success is not printed here; download_whisper_model itself emits the progress and
  // "model-switched" events.
  if (!r.ok()) print_error_line("[model] Auto-download error: " + r.error());
}

}  // namespace velmira
