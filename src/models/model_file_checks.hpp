#pragma once
// Whether a model file on disk is what its name says it is, checked before
// whisper.cpp or ONNX Runtime ever sees it and before a download is moved
// into place. A file that fails is not a model: callers treat it as missing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmira {

enum class ModelFileKind {
  WhisperGgml,  // a ggml Whisper model ("ggml-*.bin")
  Onnx,         // an ONNX protobuf ("*.onnx")
  Json,         // a JSON object ("tokenizer.json", "config.json")
};

// The kind a file's name implies: ".onnx" → Onnx, ".json" → Json, anything
// else → WhisperGgml.
ModelFileKind model_file_kind_for(const std::filesystem::path& file);

// Empty when `file` is a regular file (links followed; no FIFO, device or
// folder) holding a plausible model of `kind`; otherwise one English line
// saying why not. `expected_size`, when given (a server's announced length),
// must equal the file's size.
std::string check_model_file(const std::filesystem::path& file, ModelFileKind kind,
                             std::optional<std::uint64_t> expected_size = std::nullopt);

}  // namespace velmira
