#pragma once
// Parsing JSON read from files with a bound on its nesting. nlohmann's parser
// itself does not recurse, but the value it builds is walked recursively by
// whoever reads, copies or prints it: a file nested a few hundred thousand
// levels deep would overflow the stack there.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmira {

// Deepest nesting of arrays and objects accepted from a file; real model
// and settings files stay below 10.
inline constexpr int kJsonNestingLimit = 64;

struct JsonTooDeep : std::runtime_error {
  JsonTooDeep() : std::runtime_error("JSON nested deeper than " + std::to_string(kJsonNestingLimit) + " levels") {}
};

// Like JsonType::parse (throwing its parse_error on malformed text), and
// throwing JsonTooDeep as soon as the text opens one level too many.
template <typename JsonType>
JsonType parse_bounded_json(std::string_view text) {
  auto bound = [](int depth, typename JsonType::parse_event_t event, JsonType&) {
    // `depth` counts the containers already open around this one.
    if ((event == JsonType::parse_event_t::object_start || event == JsonType::parse_event_t::array_start) &&
        depth >= kJsonNestingLimit)
      throw JsonTooDeep();
    return true;
  };
  return JsonType::parse(text.begin(), text.end(), bound);
}

}  // namespace velmira
