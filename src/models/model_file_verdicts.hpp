#pragma once
// check_model_file for the presence rules, which run often (the catalogue
// on every listing, the recogniser every 500 ms while it waits): a verdict is
// kept while the file is unchanged (same device, inode, size, modification
// and change times), so an unchanged file is read only once.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmira {

// Empty when `file` is a regular file (links followed) that passes
// check_model_file for the kind its name implies; otherwise why not. Anything
// but a regular file is refused without being opened.
std::string model_file_problem(const std::filesystem::path& file);

// Moves `file`, which failed its check for `why`, out of the way to
// "<file>.rejected" (replacing an older one), or deletes it when it cannot be
// moved, and says so on standard error after `tag` ("[model]"). A file that
// is not a model is never kept under a model's name.
void set_aside_rejected_file(const std::filesystem::path& file, const std::string& why, std::string_view tag);

}  // namespace velmira
