/*
 * Stores the page's language and pause settings in shared process values and opens the transcript
 * folder. A target language is normalised by trimming, lowercasing and turning underscores into
 * hyphens. It is then looked up among the listed spellings to get a language-and-script code, and
 * input that matches nothing falls back to "zho_Hans". Each setter leaves its value unchanged when
 * the lock is poisoned.
 */
#include "commands/setting_commands.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "commands/basic_commands.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"

namespace velmira {
namespace {

struct TargetCode {
  const char* code;
  std::initializer_list<std::string_view> inputs;
};

// Inputs are normalised texts. Anything not listed gives "zho_Hans".
const TargetCode TARGET_CODES[] = {
    {"zho_Hans", {"zh", "cmn", "zho", "zh-cn", "zh-hans", "zho-hans", "chinese"}},
    {"zho_Hant", {"zh-tw", "zh-hk", "zh-hant", "zho-hant"}},
    {"yue_Hant", {"yue", "cantonese"}},
    {"eng_Latn", {"en", "eng", "en-us", "en-gb", "english", "eng-latn"}},
    {"spa_Latn", {"es", "spa", "es-es", "es-419", "spanish", "spa-latn"}},
    {"fra_Latn", {"fr", "fra", "fr-fr", "french", "fra-latn"}},
    {"deu_Latn", {"de", "deu", "de-de", "german", "deu-latn"}},
    {"jpn_Jpan", {"ja", "jpn", "ja-jp", "japanese", "jpn-jpan"}},
    {"kor_Hang", {"ko", "kor", "ko-kr", "korean", "kor-hang"}},
    {"rus_Cyrl", {"ru", "rus", "ru-ru", "russian", "rus-cyrl"}},
    {"arb_Arab", {"ar", "arb", "arabic", "arb-arab"}},
    {"por_Latn", {"pt", "por", "pt-br", "pt-pt", "portuguese", "por-latn"}},
    {"ita_Latn", {"it", "ita", "it-it", "italian", "ita-latn"}},
    {"vie_Latn", {"vi", "vie", "vi-vn", "vietnamese"}},
    {"tha_Thai", {"th", "tha", "thai", "th-th"}},
    {"ind_Latn", {"id", "ind", "indonesian"}},
    {"zsm_Latn", {"ms", "zsm", "malay"}},
    {"hin_Deva", {"hi", "hin", "hindi"}},
    {"tur_Latn", {"tr", "tur", "turkish"}},
    {"nld_Latn", {"nl", "nld", "dutch"}},
    {"pol_Latn", {"pl", "pol", "polish"}},
    {"ukr_Cyrl", {"uk", "ukr", "ukrainian"}},
    {"swe_Latn", {"sv", "swe", "swedish"}},
    {"ell_Grek", {"el", "ell", "greek"}},
    {"ces_Latn", {"cs", "ces", "czech"}},
    {"ron_Latn", {"ro", "ron", "romanian"}},
    {"hun_Latn", {"hu", "hun", "hungarian"}},
    {"dan_Latn", {"da", "dan", "danish"}},
    {"fin_Latn", {"fi", "fin", "finnish"}},
    {"nor_Latn", {"no", "nor", "norwegian"}},
    {"heb_Hebr", {"he", "heb", "hebrew"}},
    {"tgl_Latn", {"tl", "fil", "tgl", "tagalog", "filipino"}},
};

// Trimming walks by code point and uses Unicode White_Space, and the root locale keeps the
// lowercasing locale-independent. For example, " ZH_tw " becomes "zh-tw", which maps to zho_Hant.
std::string normalise_target_input(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  int32_t begin = 0, end = s.length();
  while (begin < end && u_hasBinaryProperty(s.char32At(begin), UCHAR_WHITE_SPACE))
    begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = s.moveIndex32(end, -1);
    if (!u_hasBinaryProperty(s.char32At(prev), UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  icu::UnicodeString trimmed = s.tempSubStringBetween(begin, end);
  trimmed.toLower(icu::Locale::getRoot());
  trimmed.findAndReplace(u"_", u"-");
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

}  // namespace

std::string target_code_for(const std::string& language) {
  const std::string key = normalise_target_input(language);
  for (const TargetCode& entry : TARGET_CODES)
    for (std::string_view input : entry.inputs)
      if (input == key) return entry.code;
  return "zho_Hans";
}

void set_asr_language_body(const std::optional<std::string>& language) {
  auto value = ASR_LANGUAGE.lock();
  // The recognition language is stored as sent, without normalisation; null clears it.
  if (!value.poisoned()) *value = language;
}

void set_target_language_body(const std::optional<std::string>& language) {
  auto value = TARGET_LANGUAGE.lock();
  if (value.poisoned()) return;
  // Null clears the target. Any other text stores a mapped code, so unrecognised text selects
  // zho_Hans rather than clearing.
  if (!language)
    value->reset();
  else
    *value = target_code_for(*language);
}

bool toggle_pause_body() {
  auto paused = PAUSED.lock();
  // A poisoned lock reports "not paused" without changing anything.
  if (paused.poisoned()) return false;
  *paused = !*paused;
  // Only a change into the paused state is counted; resuming is not.
  if (*paused) PAUSES_BEGUN.fetch_add(1);
  return *paused;
}

Answer open_transcripts_folder_body(AppHandle& handle) {
  const std::filesystem::path* dir = TRANSCRIPT_DIR.get();
  if (dir == nullptr) return Error{"记录目录未初始化"};
  std::error_code ec;
  // Folder creation errors are dropped into ec. If the folder is still missing, the open call
  // reports its own failure, and on success the answer is the path text.
  create_private_dirs(*dir, ec);
  const std::string text = path_text(*dir);
  Status opened = handle.open_with_default_handler(text);
  if (!opened) return Error{opened.error()};
  return Json(text);
}

}  // namespace velmira
