/*
 * Reads typed members of tokenizer.json objects and throws FormatError, naming the location and
 * key, on any missing or mistyped member. field and type_of reject non-objects. optional_field
 * treats a non-object, a missing key and a JSON null alike as absent, and bool_field then returns
 * its fallback. A thread-local counter behind NestingGuard limits how deep Sequence components may
 * nest.
 */
#include "tokenizer/json_fields.hpp"

#include <fmt/format.h>

#include "tokenizer/unicode.hpp"

namespace velmira::tok {

void format_error(const std::string& text) { throw FormatError(text); }

const Json& field(const Json& obj, const char* key, std::string_view where) {
  if (!obj.is_object()) format_error(fmt::format("{}: expected an object", where));
  auto it = obj.find(key);
  if (it == obj.end()) format_error(fmt::format("{}: missing field `{}`", where, key));
  return *it;
}

const Json* optional_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string string_field(const Json& obj, const char* key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (!v.is_string()) format_error(fmt::format("{}: field `{}` must be a string", where, key));
  return v.get<std::string>();
}

bool bool_field(const Json& obj, const char* key, bool fallback, std::string_view where) {
  const Json* v = optional_field(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) format_error(fmt::format("{}: field `{}` must be a boolean", where, key));
  return v->get<bool>();
}

uint64_t uint_field(const Json& obj, const char* key, std::string_view where) {
  const Json& v = field(obj, key, where);
  // is_number_unsigned rejects negative and fractional numbers, so -1 or 2.5 fail here instead of
  // wrapping.
  if (!v.is_number_unsigned()) format_error(fmt::format("{}: field `{}` must be a non-negative integer", where, key));
  return v.get<uint64_t>();
}

std::string type_of(const Json& obj, std::string_view what) {
  if (!obj.is_object()) format_error(fmt::format("{}: expected an object", what));
  auto it = obj.find("type");
  if (it == obj.end() || !it->is_string()) format_error(fmt::format("{}: missing field `type`", what));
  return it->get<std::string>();
}

namespace {
constexpr int MAX_NESTING = 100;
// The counter is per thread, so loads on different threads count their depth separately.
thread_local int nesting = 0;
}  // namespace

NestingGuard::NestingGuard(std::string_view what) {
  // The counter is restored before throwing because the destructor of a guard whose constructor
  // threw never runs.
  if (++nesting > MAX_NESTING) {
    --nesting;
    format_error(fmt::format("{}: Sequence nested more than {} deep", what, MAX_NESTING));
  }
}

NestingGuard::~NestingGuard() { --nesting; }

char32_t char_field(const Json& obj, const char* key, std::string_view where) {
  const std::string s = string_field(obj, key, where);
  if (s.empty()) format_error(fmt::format("{}: field `{}` must be one character", where, key));
  size_t n = 0;
  // n receives the byte length of the first character, and any bytes left over mean more than one
  // character. For example, "ab" gives n = 1 against a size of 2.
  const char32_t c = decode_utf8(s, 0, n);
  if (n != s.size()) format_error(fmt::format("{}: field `{}` must be one character", where, key));
  return c;
}

}  // namespace velmira::tok
