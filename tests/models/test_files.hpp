#pragma once
// File helpers of the model tests, beside the shared temporary folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.hpp"

namespace velmira::testing {

// A file of `size` bytes (sparse, so large sizes cost nothing), parents created.
inline void make_file_of_size(const std::filesystem::path& p, std::uintmax_t size) {
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(p, size);
}

// Writes `text`, parents created.
inline void write_text_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
}

inline std::string read_text_file(const std::filesystem::path& p) { return read_file(p); }

}  // namespace velmira::testing
