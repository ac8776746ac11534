#pragma once
// Reading command arguments by key, with the shell's argument-error texts:
// "invalid args `key` for command `name`: <detail>".
#include <optional>
#include <string>

#include "core/invocation.hpp"

namespace velmira {

Result<std::string> read_text_arg(const Invocation& inv, const char* key);
// A string, or null/absent (unset).
Result<std::optional<std::string>> read_optional_text_arg(const Invocation& inv, const char* key);
Result<bool> read_bool_arg(const Invocation& inv, const char* key);
Result<double> read_number_arg(const Invocation& inv, const char* key);

}  // namespace velmira
