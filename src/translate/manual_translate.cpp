#include "translate/manual_translate.hpp"

#include <exception>

#include "translate/routing.hpp"

namespace velmira {

Answer manual_translate(const std::string& text, const std::string& src_lang, const std::string& tgt_lang) {
  Result<std::string> translated = Error{""};
  try {
    translated = translate(text, src_lang, tgt_lang);
  } catch (const std::exception& e) {
    // Runs on the window's thread: an abnormal end (a download thread that
    // could not start) becomes the command's error rather than the process's.
    return Error{e.what()};
  }
  if (!translated) return Error{translated.error()};
  return Json(std::move(*translated));
}

}  // namespace velmira
