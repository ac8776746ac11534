#pragma once
// The page command manual_translate: a translation on the calling thread,
// answered as the command's result. No event, no transcript line.
#include <string>

#include "core/invocation.hpp"

namespace velmira {

// translate(text, src_lang, tgt_lang): the translation, or its error text.
Answer manual_translate(const std::string& text, const std::string& src_lang, const std::string& tgt_lang);

}  // namespace velmira
