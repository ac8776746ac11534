#pragma once
// Language codes: every spelling that reaches the back end (page codes,
// Whisper's short codes, ISO 639-3, FLORES-200 style) folded into one
// canonical code. Pure functions: no state, never fail.
#include <optional>
#include <string_view>

namespace velmira {

// Canonical code of `code`: "zh-CN", "zh-TW" or one of 29 two-letter codes.
// Surrounding Unicode white space is ignored, case is folded (full Unicode
// lower-case mapping) and "_" counts as "-". Every code not listed, the empty
// text and "auto" included, gives "zh-CN". The result is a static text.
std::string_view normalize_lang_code(std::string_view code);

// The two-letter code naming one side of a translation-model folder
// ("zh", "en", "ja", "ko", "fr", "de", "es", "ru", "it", "ar"); none when the
// language has no translation models. Both Chinese forms give "zh".
std::optional<std::string_view> model_lang_code(std::string_view code);

// Whether source `a` and target `b` name the same language (not symmetric).
// False when `a` is empty or "auto"; a source that only falls back to
// "zh-CN" because it is unknown never counts as Chinese.
bool is_same_language(std::string_view a, std::string_view b);

}  // namespace velmira
