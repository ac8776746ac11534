/*
 * Turns a tokenizer file's truncation and padding objects into Truncation and Padding values,
 * refusing malformed fields through format_error, and applies them to one token sequence. Loading
 * checks only the JSON shape and names. Truncate and pad then work on the token vector itself:
 * truncate runs before special tokens are added and pad runs after. Both throw StageError for
 * limits that cannot be met.
 */
#include "tokenizer/sequence_limits.hpp"

#include <fmt/format.h>

namespace velmira::tok {

namespace {

// Far beyond any model's input; a file asking for more would only exhaust memory.
constexpr size_t MAX_PADDED_LENGTH = size_t{1} << 20;

// Only the exact strings Left and Right are accepted; any other spelling, including lower case, is
// a format error.
Side side_field(const Json& obj, const char* key, std::string_view where) {
  const std::string s = string_field(obj, key, where);
  if (s == "Left") return Side::Left;
  if (s == "Right") return Side::Right;
  format_error(fmt::format("{}: unknown `{}` `{}`, expected `Left` or `Right`", where, key, s));
}

// The value is read as 64 bits first, so 4294967296 is reported rather than wrapping to 0 in the
// cast.
uint32_t u32_field(const Json& obj, const char* key, std::string_view where) {
  const uint64_t v = uint_field(obj, key, where);
  if (v > UINT32_MAX) format_error(fmt::format("{}: field `{}` must fit in 32 bits", where, key));
  return static_cast<uint32_t>(v);
}

}  // namespace

Truncation load_truncation(const Json& value) {
  constexpr std::string_view where = "truncation";
  if (!value.is_object()) format_error("truncation: expected an object");
  Truncation t;
  if (optional_field(value, "direction")) t.direction = side_field(value, "direction", where);
  t.max_length = uint_field(value, "max_length", where);
  const std::string strategy = string_field(value, "strategy", where);
  if (strategy == "LongestFirst") {
    t.strategy = Truncation::Strategy::LongestFirst;
  } else if (strategy == "OnlyFirst") {
    t.strategy = Truncation::Strategy::OnlyFirst;
  } else if (strategy == "OnlySecond") {
    t.strategy = Truncation::Strategy::OnlySecond;
  } else {
    format_error(fmt::format("truncation: unknown `strategy` `{}`", strategy));
  }
  t.stride = uint_field(value, "stride", where);
  return t;
}

Padding load_padding(const Json& value) {
  constexpr std::string_view where = "padding";
  if (!value.is_object()) format_error("padding: expected an object");
  Padding p;
  const Json& strategy = field(value, "strategy", where);
  // BatchLongest leaves fixed_length empty, so pad targets the sequence's own length, which only
  // pad_to_multiple_of can raise.
  if (strategy.is_string() && strategy.get<std::string>() == "BatchLongest") {
    // One sequence is its own longest.
  } else if (strategy.is_object() && strategy.size() == 1 && strategy.contains("Fixed")) {
    p.fixed_length = uint_field(strategy, "Fixed", "padding strategy");
  } else {
    format_error("padding: `strategy` must be \"BatchLongest\" or {\"Fixed\": length}");
  }
  p.direction = side_field(value, "direction", where);
  if (optional_field(value, "pad_to_multiple_of")) p.multiple = uint_field(value, "pad_to_multiple_of", where);
  p.pad_id = u32_field(value, "pad_id", where);
  (void)u32_field(value, "pad_type_id", where);  // type ids are not kept
  p.pad_token = string_field(value, "pad_token", where);
  return p;
}

void truncate(std::vector<Token>& tokens, const Truncation& t, size_t reserved) {
  // When the special tokens alone are more than the limit, the reference
  // ends up with no limit at all.
  if (reserved > t.max_length) return;
  // Example: max_length 512 with 2 reserved tokens keeps at most 510 text tokens.
  const size_t keep = t.max_length - reserved;
  if (keep == 0) {
    tokens.clear();
    return;
  }
  if (tokens.size() <= keep) return;
  // Both checks below run only when tokens must be cut, so a short sequence never fails them.
  if (t.strategy == Truncation::Strategy::OnlySecond) throw StageError("Truncation error: Second sequence not provided");
  if (t.stride >= keep)
    throw StageError(fmt::format("truncation: `stride` ({}) must be less than the {} tokens kept", t.stride, keep));
  if (t.direction == Side::Right) {
    tokens.resize(keep);
  } else {
    // Left truncation drops from the front, keeping the last keep tokens.
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

void pad(std::vector<Token>& tokens, const Padding& p) {
  size_t length = p.fixed_length.value_or(tokens.size());
  // Example: length 10 with multiple 8 becomes 10 + (8 - 2) = 16.
  if (p.multiple > 0 && length % p.multiple > 0) {
    // Stops the addition below from wrapping past SIZE_MAX.
    if (length > SIZE_MAX - p.multiple) throw StageError("padding: the padded length is too long");
    length += p.multiple - length % p.multiple;
  }
  // A sequence at or over the target is left unchanged; padding never shortens it.
  if (tokens.size() >= length) return;
  if (length > MAX_PADDED_LENGTH)
    throw StageError(fmt::format("padding: a padded length of {} tokens is too long", length));
  const std::vector<Token> pads(length - tokens.size(), Token{p.pad_id, p.pad_token});
  tokens.insert(p.direction == Side::Right ? tokens.end() : tokens.begin(), pads.begin(), pads.end());
}

}  // namespace velmira::tok
