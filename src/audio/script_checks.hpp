#pragma once
// Which script dominates a recognised text, which script a Whisper language
// code is written in, and the language a result is reported with. The
// recogniser compares the first two to notice that a locked language no
// longer matches what is being said. Pure functions of UTF-8 texts.
#include <string>
#include <string_view>

namespace velmira {

// "ja" (any kana, and kana at least a quarter of the Han count), else the
// most frequent of "han", "hangul", "cyrillic", "arabic" (Hebrew included),
// "thai", "devanagari", "latin" (a later class wins a tie), else "none" when
// nothing countable is in the text.
std::string_view detect_script(std::string_view text);

// The script of a lower-case Whisper code; "latin" for any code not listed.
std::string_view expected_script(std::string_view code);

// The language of an automatic result: the first script rule that applies to
// the trimmed text (kana "ja", Hangul "ko", Cyrillic "ru", Arabic "ar", Han
// "zh"), otherwise `detected`, with an empty or "auto" code read as "en". An
// empty text returns `detected` unchanged.
std::string result_language(std::string_view detected, std::string_view text);

}  // namespace velmira
