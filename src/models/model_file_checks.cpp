#include "models/model_file_checks.hpp"

#include <sys/stat.h>

namespace velmira {

ModelFileKind model_file_kind_for(const std::filesystem::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".onnx") return ModelFileKind::Onnx;
  if (ext == ".json") return ModelFileKind::Json;
  return ModelFileKind::WhisperGgml;
}

std::string check_model_file(const std::filesystem::path& file, ModelFileKind /*kind*/,
                             std::optional<std::uint64_t> expected_size) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "cannot read " + file.string();
  if (!S_ISREG(st.st_mode)) return file.string() + " is not a regular file";
  if (expected_size && static_cast<std::uint64_t>(st.st_size) != *expected_size)
    return file.string() + " has " + std::to_string(st.st_size) + " bytes, expected " +
           std::to_string(*expected_size);
  return {};
}

}  // namespace velmira
