#pragma once
// translate: one text from a source to a target language with the offline
// models, directly or through English, with the output cleaned.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "translate/translation_model.hpp"

namespace velmira {

// What translate needs from the rest of the program; the process-wide
// default uses the model cache, Marian inference and background downloads.
struct TranslationServices {
  // A hop's model; nullopt when it is not on disk.
  std::function<Result<std::optional<ModelPtr>>(std::string_view, std::string_view)> get_model;
  std::function<Result<std::string>(const TranslationModel&, std::string_view)> run_model;
  // Starts the download of a missing pair without waiting for it.
  std::function<void(std::string, std::string)> start_download;
};
const TranslationServices& default_translation_services();

using Hop = std::pair<std::string, std::string>;

// The hops from model code s to model code t: one when either is "en",
// otherwise two through "en".
std::vector<Hop> plan_hops(std::string_view s, std::string_view t);

// Whether a model form exists for the hop: into "en" from zh, ja, ko, fr, de,
// es, ru, it, ar; out of "en" into zh, fr, de, es, ru, it, ar.
bool hop_supported(const Hop& hop);

// The translated, cleaned text. Blank text gives the empty text and the same
// language gives the trimmed text, both without a model. Errors (in this
// order of checks): "暂不支持离线翻译的源语言: <src>", "暂不支持离线翻译的目标语言: <tgt>",
// "暂不支持 <x> → <y> 的离线翻译" (before any model is looked up), then per hop
// the cache's or the model's error text, or "离线翻译模型正在下载，下载完成后自动生效"
// once that hop's background download has been started.
Result<std::string> translate(std::string_view text, std::string_view src_lang, std::string_view tgt_lang,
                              const TranslationServices& services = default_translation_services());

}  // namespace velmira
