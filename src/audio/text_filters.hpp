#pragma once
// Screens recognised texts for junk and for phrases the recogniser makes up
// on short or silent audio (video end credits, its own initial prompt). Pure
// functions of UTF-8 texts; invalid sequences count as U+FFFD.
#include <string>
#include <string_view>

#include "platform/unicode_text.hpp"  // trim_white_space

namespace velmira {

// Empty, unreadable, without any word character, a character repeated 4 or
// more times in a row, or a word group or short unit repeated three times at
// the start.
bool is_junk_text(std::string_view text);

// Empty, an echo of the initial prompt, or containing a known credit phrase
// (after full Unicode lower-casing).
bool is_hallucination(std::string_view text);

// Cuts a unit (2 to 40 characters, with a word character) repeated 3 or more
// times down to one copy; keeps what follows only when it is at most 6
// characters. The result is trimmed.
std::string collapse_repetition(std::string_view text);

// Segment filter for one trimmed segment text: true when it is to be dropped
// (empty, an annotation in brackets, "...", unreadable, a hallucination or
// junk).
bool is_dropped_segment(std::string_view segment);

// Whole-text check of a run's joined and collapsed text: true when rejected.
bool is_rejected_text(std::string_view text);

}  // namespace velmira
