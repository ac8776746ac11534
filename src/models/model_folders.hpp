#pragma once
// Where models live: the ordered list of folders searched for speech-model
// files and translation-model folders, the names of both model kinds, the
// rule that a model is present, and the download folder. Every call looks at
// the disk afresh (only the verdict of a model file's check is kept while the
// file stays unchanged).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"

namespace velmira {

// The files a translation-model folder must hold directly inside it.
inline constexpr std::array<const char*, 4> TRANSLATION_MODEL_FILES = {
    "encoder_model_int8.onnx", "decoder_model_merged_int8.onnx", "tokenizer.json", "config.json"};

// Candidate file names of a speech-model id, in the order tried: "turbo" and
// "large-v3-turbo" (exactly, case-sensitive) accept the quantised and then the
// full turbo file; any other id gives "ggml-<id>.bin".
std::vector<std::string> whisper_model_file_names(std::string_view model_id);

// "opus-mt-<src>-<tgt>".
std::string translation_model_name(std::string_view src, std::string_view tgt);

// A path whose metadata can be read (symbolic links followed) and that is a
// regular file (no folder, FIFO, device or socket).
bool counts_as_regular_file(const std::filesystem::path& path);

// The ordered folders searched for models (at most 18, duplicates kept,
// existence not tested): the handle's roaming and local application-data
// folders (each with "models" first), APPDATA and LOCALAPPDATA with the
// identifier and with "velmira", the executable's folder, then "models",
// "../models", "../../models" and ".". A null handle takes the desktop's
// application-data folders ($XDG_DATA_HOME + identifier) for its entries.
std::vector<std::filesystem::path> model_search_dirs(const AppHandlePtr& handle = nullptr);

// The first speech-model file for `model_id` longer than 1,000,000 bytes
// that passes check_model_file, searching folder by folder and, within a
// folder, name by name.
std::optional<std::filesystem::path> find_whisper_model(std::string_view model_id,
                                                        const AppHandlePtr& handle = nullptr);

// The first folder "opus-mt-<src>-<tgt>" holding all four model files (any
// size), each passing check_model_file. Searches with APP_HANDLE once it is
// set, without a handle before.
std::optional<std::filesystem::path> find_translation_model_dir(std::string_view src,
                                                                std::string_view tgt);

// The folder downloads go to: the roaming application-data folder + "models",
// else APPDATA + identifier + "models", else the relative "models". Created
// with its parents; a failure to create it is left to the writer to meet.
std::filesystem::path model_download_dir(AppHandle& handle);

}  // namespace velmira
