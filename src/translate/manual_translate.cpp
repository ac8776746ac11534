#include "translate/manual_translate.hpp"

#include "translate/routing.hpp"

namespace velmira {

Answer manual_translate(const std::string& text, const std::string& src_lang, const std::string& tgt_lang) {
  auto translated = translate(text, src_lang, tgt_lang);
  if (!translated) return Error{translated.error()};
  return Json(std::move(*translated));
}

}  // namespace velmira
