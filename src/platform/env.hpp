#pragma once
#include <optional>
#include <string>

namespace velmira {

// The value of an environment variable; unset when absent or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace velmira
