/*
 * Translates through English when neither language is English: plan_hops makes one or two hops,
 * hop_supported checks each against fixed code lists, and translate runs the hops in order,
 * feeding each hop's output into the next, then cleans the final text once. Models, inference and
 * download starts come through TranslationServices, so callers can swap them; the default set is a
 * function-local static built on first use.
 */
#include "translate/routing.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "models/translation_provisioning.hpp"
#include "translate/background_downloads.hpp"
#include "translate/language_codes.hpp"
#include "translate/marian.hpp"
#include "translate/model_cache.hpp"
#include "translate/output_cleanup.hpp"
#include "platform/unicode_text.hpp"

namespace velmira {
namespace {

// ja and ko have a model only into English.
constexpr std::array<std::string_view, 9> kIntoEnglish = {"zh", "ja", "ko", "fr", "de", "es", "ru", "it", "ar"};
constexpr std::array<std::string_view, 7> kOutOfEnglish = {"zh", "fr", "de", "es", "ru", "it", "ar"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A download thread that cannot start ends the translation abnormally: the
// error propagates, so a job ends without an event (the run time's boundary
// reports it) and the rest of the program goes on.
void start_background_download(std::string x, std::string y) {
  // Counted before the thread exists; the thread's end and a failed start each balance it with
  // background_download_ended.
  background_download_started();
  try {
    std::thread([x = std::move(x), y = std::move(y)] {
      run_background_model_download(x, y);
      background_download_ended();
    }).detach();
  } catch (const std::system_error& e) {
    background_download_ended();
    std::fprintf(stderr, "[translate] cannot start a translation-model download: %s\n", e.what());
    throw;
  }
}

}  // namespace

const TranslationServices& default_translation_services() {
  static const TranslationServices services{
      get_translation_model,
      [](const TranslationModel& model, std::string_view text) { return marian_translate(model, text); },
      start_background_download,
  };
  return services;
}

std::vector<Hop> plan_hops(std::string_view s, std::string_view t) {
  // fr to de gives fr→en, then en→de.
  if (s == "en" || t == "en") return {{std::string(s), std::string(t)}};
  return {{std::string(s), "en"}, {"en", std::string(t)}};
}

bool hop_supported(const Hop& hop) {
  // A hop from en to en takes this branch and is refused, since en is in neither list.
  if (hop.second == "en") return listed(kIntoEnglish, hop.first);
  if (hop.first == "en") return listed(kOutOfEnglish, hop.second);
  return false;
}

Result<std::string> translate(std::string_view text, std::string_view src_lang, std::string_view tgt_lang,
                              const TranslationServices& services) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::string();
  if (is_same_language(src_lang, tgt_lang)) return std::string(trimmed);
  const auto s = model_lang_code(src_lang);
  if (!s) return Error{fmt::format("暂不支持离线翻译的源语言: {}", src_lang)};
  const auto t = model_lang_code(tgt_lang);
  if (!t) return Error{fmt::format("暂不支持离线翻译的目标语言: {}", tgt_lang)};

  const auto hops = plan_hops(*s, *t);
  // Every hop is checked before any model lookup, so an unsupported second hop starts no download
  // for the first.
  for (const Hop& hop : hops)
    if (!hop_supported(hop)) return Error{fmt::format("暂不支持 {} → {} 的离线翻译", hop.first, hop.second)};

  std::string current(trimmed);
  for (const Hop& hop : hops) {
    auto model = services.get_model(hop.first, hop.second);
    if (!model) return Error{model.error()};
    // A successful lookup without a model: the download starts and the call fails, even if an
    // earlier hop already ran.
    if (!*model) {
      services.start_download(hop.first, hop.second);
      return Error{"离线翻译模型正在下载，下载完成后自动生效"};
    }
    // The hop holds its own reference, so an eviction meanwhile does not matter.
    const ModelPtr held = std::move(**model);
    auto out = services.run_model(*held, current);
    if (!out) return Error{out.error()};
    current = std::move(*out);
  }
  return clean_translation_output(current);
}

}  // namespace velmira
