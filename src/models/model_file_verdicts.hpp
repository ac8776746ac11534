#pragma once
// check_model_file for the presence rules, which run often (the catalogue
// on every listing, the recogniser every 500 ms while it waits): a verdict is
// kept while the file is unchanged (same device, inode, size, modification
// and change times), so an unchanged file is read only once.
#include <filesystem>
#include <string>

namespace velmira {

// Empty when `file` is a regular file (links followed) that passes
// check_model_file for the kind its name implies; otherwise why not. Anything
// but a regular file is refused without being opened.
std::string model_file_problem(const std::filesystem::path& file);

}  // namespace velmira
