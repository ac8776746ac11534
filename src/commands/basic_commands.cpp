/*
 * Small command bodies: a greeting text, a prefixed log line, the transcript folder as UTF-8 text,
 * and opening a link through the handle's default handler.
 */
#include "commands/basic_commands.hpp"

#include <unicode/utf8.h>

#include "core/log.hpp"
#include "core/process_values.hpp"

namespace velmira {

std::string greet_body(const std::string& name) {
  return "Hello, " + name + "! You've been greeted from the back end.";
}

void frontend_log_body(const std::string& msg) { log_line("[ui] " + msg); }

std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  // Offsets are int32 because ICU's U8_NEXT works on them. Each step advances i past one code
  // point, or past one malformed sequence, which then gives a negative c and a single U+FFFD.
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(raw.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(raw, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

std::string get_transcripts_dir_body() {
  const std::filesystem::path* dir = TRANSCRIPT_DIR.get();
  return dir ? path_text(*dir) : std::string();
}

Answer open_url_body(AppHandle& handle, const std::string& url) {
  Status opened = handle.open_with_default_handler(url);
  if (!opened) return Error{opened.error()};
  return Json(nullptr);
}

}  // namespace velmira
