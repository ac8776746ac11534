#pragma once
// The reference library's Unicode tables are of other Unicode versions than
// ICU's (punctuation, marks and decompositions older; numbers, word
// characters, grapheme extenders and lower case newer). These corrections make ICU's answers
// those of the reference, code point for code point.
#include <optional>

namespace velmira::tok {

// The reference's answer where it differs from ICU's, else nullopt.
std::optional<bool> reference_punctuation(char32_t c);
std::optional<bool> reference_mark(char32_t c);
// Code points the reference counts that ICU does not.
bool reference_extra_numeric(char32_t c);
bool reference_extra_word(char32_t c);
// Characters that extend the grapheme before them for the reference only.
bool reference_extra_grapheme_extend(char32_t c);
// Characters the reference leaves as they are although ICU decomposes them.
bool reference_keeps_undecomposed(char32_t c, bool compatibility);
// Lower-case mappings the reference has and ICU lacks.
std::optional<char32_t> reference_extra_lowercase(char32_t c);

}  // namespace velmira::tok
