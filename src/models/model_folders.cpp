/*
 * Builds the ordered list of folders where models may lie, and finds the first speech-model file
 * or translation-model folder in it whose contents pass model_file_problem. Every search rebuilds
 * the folder list and queries the disk afresh. A candidate counts only when its metadata says it
 * is a regular file and its check passes. model_download_dir picks the one folder downloads are
 * written to and creates it.
 */
#include "models/model_folders.hpp"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/process_values.hpp"
#include "models/model_file_verdicts.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"

namespace velmira {
namespace fs = std::filesystem;
namespace {

// A file of exactly 1,000,000 bytes fails the size test before its contents are read.
constexpr std::uintmax_t kMinWhisperModelBytes = 1'000'000;  // exclusive
constexpr const char* kInternalName = "velmira";

// base/models goes before base itself, so a file in models/ wins over a file of the same name
// directly in base.
void add_with_models(std::vector<fs::path>& dirs, const fs::path& base) {
  dirs.push_back(base / "models");
  dirs.push_back(base);
}

// Follows the /proc/self/exe link to find the running binary. On any error the executable's folder
// is left out of the search.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// A file counts only when it is a model too: a page or a cut-off body saved
// under a model's name is not present, so that it is fetched again.
bool is_whisper_model_file(const fs::path& path) {
  // The cheap tests come first. A folder or FIFO is never sized, and a file too small is never
  // checked, because && stops at the first false.
  if (!counts_as_regular_file(path)) return false;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > kMinWhisperModelBytes && model_file_problem(path).empty();
}

// Two passes over the files. All four must exist as regular files before any of them is read, so a
// folder missing one file costs no reads of the others.
bool holds_translation_model(const fs::path& dir) {
  for (const char* file : TRANSLATION_MODEL_FILES) {
    if (!counts_as_regular_file(dir / file)) return false;
  }
  for (const char* file : TRANSLATION_MODEL_FILES) {
    if (!model_file_problem(dir / file).empty()) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> whisper_model_file_names(std::string_view model_id) {
  // An exact, case-sensitive match: "Turbo" gives "ggml-Turbo.bin".
  if (model_id == "turbo" || model_id == "large-v3-turbo") {
    return {"ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo.bin"};
  }
  return {fmt::format("ggml-{}.bin", model_id)};
}

std::string translation_model_name(std::string_view src, std::string_view tgt) {
  return fmt::format("opus-mt-{}-{}", src, tgt);
}

bool counts_as_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::is_regular_file(st);
}

std::vector<fs::path> model_search_dirs(const AppHandlePtr& handle) {
  std::vector<fs::path> dirs;
  // Without a handle the desktop's own application-data folders stand in for
  // the shell's resolver: APPDATA is not set on this platform, so otherwise
  // the recogniser would never see what the commands downloaded.
  std::optional<fs::path> roaming = handle ? handle->app_data_dir() : roaming_app_data_dir();
  std::optional<fs::path> local = handle ? handle->app_local_data_dir() : local_app_data_dir();
  if (roaming) add_with_models(dirs, *roaming);
  if (local) add_with_models(dirs, *local);
  // These entries are added even when they name the same folders as the handle's. The duplicates
  // stay, and for an unchanged file a repeat check costs only a stat because the verdict is kept.
  for (const char* var : {"APPDATA", "LOCALAPPDATA"}) {
    if (auto base = env_var(var)) {
      add_with_models(dirs, fs::path(*base) / APP_IDENTIFIER);
      add_with_models(dirs, fs::path(*base) / kInternalName);
    }
  }
  if (auto exe_dir = executable_dir()) add_with_models(dirs, *exe_dir);
  // Relative entries resolve against the working directory at the time of the search, not where
  // the binary lies.
  for (const char* relative : {"models", "../models", "../../models", "."}) dirs.emplace_back(relative);
  return dirs;
}

std::optional<fs::path> find_whisper_model(std::string_view model_id, const AppHandlePtr& handle) {
  const std::vector<std::string> names = whisper_model_file_names(model_id);
  for (const fs::path& dir : model_search_dirs(handle)) {
    for (const std::string& name : names) {
      fs::path candidate = dir / name;
      if (is_whisper_model_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_translation_model_dir(std::string_view src, std::string_view tgt) {
  const std::string name = translation_model_name(src, tgt);
  // Calls app_handle() on every search, so a search made before the handle is set uses the desktop
  // fallback folders.
  for (const fs::path& dir : model_search_dirs(app_handle())) {
    fs::path candidate = dir / name;
    if (holds_translation_model(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path model_download_dir(AppHandle& handle) {
  fs::path dir;
  if (auto roaming = handle.app_data_dir()) {
    dir = *roaming / "models";
  } else if (auto appdata = env_var("APPDATA")) {
    dir = fs::path(*appdata) / APP_IDENTIFIER / "models";
  } else {
    dir = "models";
  }
  std::error_code ec;
  // The error is dropped, and the same path is returned whether or not the folder could be made.
  fs::create_directories(dir, ec);
  return dir;
}

}  // namespace velmira
