/*
 * Reads typed command arguments from an invocation's JSON object. Each reader returns the value or
 * an error text shaped like the JSON reader's messages: a missing key, or an invalid type naming
 * what was found and what was expected.
 */
#include "core/command_args.hpp"

#include <fmt/format.h>

namespace velmira {
namespace {

std::string arg_error(const Invocation& inv, const char* key, const std::string& detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.name, detail);
}

// The name and key both appear twice, e.g. "invalid args `name` for command `greet`: command greet
// missing required key name".
std::string missing(const Invocation& inv, const char* key) {
  return arg_error(inv, key, fmt::format("command {} missing required key {}", inv.name, key));
}

// A float shown with a decimal point, as the JSON reader shows it.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // fmt prints 2.0 as "2", so ".0" is added; "1e+20", "nan" and "inf" already hold e or n and are
  // left alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The JSON reader's description of what was found.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string mismatch(const Invocation& inv, const char* key, const Json& v, const char* expected) {
  return arg_error(inv, key, fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

const Json* find_arg(const Invocation& inv, const char* key) {
  // Arguments that are not an object read as every key missing.
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(key);
  return it == inv.args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> read_text_arg(const Invocation& inv, const char* key) {
  const Json* v = find_arg(inv, key);
  if (!v) return Error{missing(inv, key)};
  if (!v->is_string()) return Error{mismatch(inv, key, *v, "a string")};
  return v->get<std::string>();
}

Result<std::optional<std::string>> read_optional_text_arg(const Invocation& inv, const char* key) {
  const Json* v = find_arg(inv, key);
  // An absent key and an explicit null both give an empty optional, not an error.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error{mismatch(inv, key, *v, "a string")};
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> read_bool_arg(const Invocation& inv, const char* key) {
  const Json* v = find_arg(inv, key);
  if (!v) return Error{missing(inv, key)};
  if (!v->is_boolean()) return Error{mismatch(inv, key, *v, "a boolean")};
  return v->get<bool>();
}

Result<double> read_number_arg(const Invocation& inv, const char* key) {
  const Json* v = find_arg(inv, key);
  if (!v) return Error{missing(inv, key)};
  // Any JSON number passes, integers included, and is converted to double; the expected text is
  // "f64".
  if (!v->is_number()) return Error{mismatch(inv, key, *v, "f64")};
  return v->get<double>();
}

}  // namespace velmira
