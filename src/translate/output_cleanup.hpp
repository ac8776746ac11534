#pragma once
// Clean-up of a model's output: replacement characters and runaway
// repetitions, a common failure of small translation models.
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// Trims white space, drops every U+FFFD and U+FFFE, trims again, then
// collapses a unit repeated three or more times in a row to one copy: first
// over words (unit lengths min(n/3, 12) down to 1; the kept words are joined
// with single blanks), otherwise over characters (unit lengths min(m/3, 16)
// down to 2). Only the first unit length that collapses anything applies.
std::string clean_translation_output(std::string_view text);

// One left-to-right pass with unit length `w`: a unit that occurs three or
// more times in a row is kept once. `collapsed` tells whether anything was.
struct Collapsed {
  std::vector<std::string_view> kept;
  bool collapsed = false;
};
Collapsed collapse_repeats(const std::vector<std::string_view>& tokens, size_t w);

}  // namespace velmira
