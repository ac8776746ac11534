#pragma once
// The "truncation" and "padding" settings of a tokenizer file, applied to a
// single sequence as the reference does: truncation before the special
// tokens are added (leaving room for them), padding after.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/components.hpp"
#include "tokenizer/json_fields.hpp"

namespace velmira::tok {

enum class Side { Left, Right };

struct Truncation {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  Side direction = Side::Right;  // the side tokens are taken from
  size_t max_length = 0;
  Strategy strategy = Strategy::LongestFirst;
  size_t stride = 0;
};

struct Padding {
  std::optional<size_t> fixed_length;  // none: the sequence's own length
  Side direction = Side::Right;        // the side pad tokens go to
  size_t multiple = 0;                 // 0: no rounding up
  uint32_t pad_id = 0;
  std::string pad_token;
};

Truncation load_truncation(const Json& value);
Padding load_padding(const Json& value);

// `reserved` is the number of special tokens that will be added (0 when
// none are). Throws StageError where the reference fails.
void truncate(std::vector<Token>& tokens, const Truncation& t, size_t reserved);
void pad(std::vector<Token>& tokens, const Padding& p);

}  // namespace velmira::tok
