#pragma once
// Whether a model file on disk is what its name says it is, checked before
// whisper.cpp or ONNX Runtime ever sees it and before a download is moved
// into place. A file that fails is not a model: callers treat it as missing.
//
// The checks read the file's structure only (headers, record lengths, a
// streaming JSON parse), so they stay cheap enough for presence tests, and
// they never allocate by a size read from the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bounded_json.hpp"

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
//
// A Whisper file must carry header values whisper.cpp can build a model
// from, and its mel filters, vocabulary and tensor records must end exactly
// where the file ends, with as many tensor bytes as the header implies. An
// ONNX file must be a well-formed sequence of protobuf fields that holds a
// graph. A JSON file must be one object nested at most `kMaxJsonDepth` deep.
std::string check_model_file(const std::filesystem::path& file, ModelFileKind kind,
                             std::optional<std::uint64_t> expected_size = std::nullopt);

// Deepest nesting of arrays and objects a model's JSON file may have: the
// loaders' own bound.
inline constexpr int kMaxJsonDepth = kJsonNestingLimit;

// Checks a Whisper model's bytes (what `check_model_file` does after reading
// them); exposed for callers that already hold the bytes.
std::string check_whisper_bytes(const unsigned char* data, std::uint64_t size);
std::string check_onnx_bytes(const unsigned char* data, std::uint64_t size);
std::string check_json_bytes(const unsigned char* data, std::uint64_t size);

}  // namespace velmira
