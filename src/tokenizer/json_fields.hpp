#pragma once
// Reading tokenizer.json values with error texts that name the field. Used
// only while loading: a FormatError thrown here is caught by the loader and
// turned into an error value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmira::tok {

using Json = nlohmann::json;

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void format_error(const std::string& text);

// The member `key` of an object (throws when `obj` is not an object or lacks it).
const Json& field(const Json& obj, const char* key, std::string_view where);
// The member, or nullptr when it is missing or null.
const Json* optional_field(const Json& obj, const char* key);
std::string string_field(const Json& obj, const char* key, std::string_view where);
bool bool_field(const Json& obj, const char* key, bool fallback, std::string_view where);
uint64_t uint_field(const Json& obj, const char* key, std::string_view where);
// The component's "type" text.
std::string type_of(const Json& obj, std::string_view what);
// Counts nesting of Sequence components while one is being loaded, so a
// file nested without end fails instead of exhausting the stack.
class NestingGuard {
 public:
  explicit NestingGuard(std::string_view what);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// A JSON string that must be exactly one character.
char32_t char_field(const Json& obj, const char* key, std::string_view where);

}  // namespace velmira::tok
