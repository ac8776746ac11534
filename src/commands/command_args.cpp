/*
 * Looks up a key in an invocation's argument object and checks its JSON type, building error texts
 * that name the key and command. Type mismatches describe the found value in the JSON reader's own
 * words, such as "integer `3`", a quoted string, or "map". float_text rebuilds that reader's float
 * spelling from fmt's shortest form by moving the decimal point.
 */
#include "commands/command_args.hpp"

#include <fmt/format.h>

namespace velmira {
namespace {

std::string arg_error(const Invocation& inv, const char* key, const std::string& detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.name, detail);
}

std::string missing(const Invocation& inv, const char* key) {
  // The detail names the command again, as in "invalid args `name` for command `greet`: command
  // greet missing required key name".
  return arg_error(inv, key, fmt::format("command {} missing required key {}", inv.name, key));
}

// A float as the JSON reader shows it: the shortest digits that read back
// as the same value, written out in full between 1e-5 and 1e16 (always with
// a decimal point), otherwise as "1.5e20" or "1e-7".
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);  // shortest digits, maybe with "e±NN"
  // Only "nan" and "inf" contain these letters, because exponents are written with 'e'.
  if (s.find_first_of("ni") != std::string::npos) return s;  // not finite
  std::string sign;
  if (s[0] == '-') sign = "-", s.erase(0, 1);
  long exponent = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    // std::stol reads a signed exponent such as "+20" or "-07" directly.
    exponent = std::stol(s.substr(e + 1));
    s.erase(e);
  }
  const auto dot = s.find('.');
  std::string digits = dot == std::string::npos ? s : s.substr(0, dot) + s.substr(dot + 1);
  // The decimal point stands after `point` digits.
  long point = static_cast<long>(dot == std::string::npos ? s.size() : dot) + exponent;
  const auto first = digits.find_first_not_of('0');
  // Zero of either sign ends here, so -0.0 gives "-0.0".
  if (first == std::string::npos) return sign + "0.0";
  digits.erase(0, first);
  point -= static_cast<long>(first);
  digits.erase(digits.find_last_not_of('0') + 1);
  const long length = static_cast<long>(digits.size());
  // For example, "100" gives point 3 and digits "1" once trailing zeros go, so the result is
  // "100.0".
  if (point >= length && point <= 16) return sign + digits + std::string(point - length, '0') + ".0";
  if (point > 0 && point <= 16) return sign + digits.substr(0, point) + "." + digits.substr(point);
  // For example, "0.001" gives digits "0001" with point 1. Dropping three leading zeros leaves "1"
  // at point -2, so the result is "0.001".
  if (point > -5 && point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  const std::string mantissa = length == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return sign + mantissa + "e" + std::to_string(point - 1);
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
  // Arguments that are not an object read as having no keys. Required keys then report missing,
  // and optional ones read unset.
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
  // Null and absent both mean unset; only a present value of another type is an error.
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
  // Integers are accepted too and converted to double.
  if (!v->is_number()) return Error{mismatch(inv, key, *v, "f64")};
  return v->get<double>();
}

}  // namespace velmira
