#include "translate/dispatcher.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/transcript.hpp"
#include "platform/runtime.hpp"
#include "translate/language_codes.hpp"

namespace velmira {
namespace {

using Json = nlohmann::ordered_json;

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Nobody is told about an event the page did not take.
void emit_ignoring_failure(AppHandle& handle, const char* event, const Json& payload) {
  (void)handle.emit(event, payload);
}

Json result_payload(const TranslationRequest& r, const std::string& translated, bool same) {
  Json p = Json::object();
  p["id"] = r.id;
  p["original"] = r.text;
  p["translated"] = translated;
  p["src_lang"] = r.src_lang;
  p["tgt_lang"] = r.tgt_lang;
  p["is_final"] = true;
  p["same_lang"] = same;
  return p;
}

// Sorted keys: "error" before "id".
Json error_payload(const TranslationRequest& r, const std::string& error) {
  Json p = Json::object();
  p["error"] = error;
  p["id"] = r.id;
  return p;
}

// The job's failure report: the log and standard error, and the page's event.
void report_failure(const TranslationRequest& request, AppHandle& handle, const std::string& error) {
  log_line(fmt::format("[translate] id={} FAILED: {}", request.id, error));
  std::fputs(fmt::format("[translate] Translation error: {}\n", error).c_str(), stderr);
  emit_ignoring_failure(handle, "translation-error", error_payload(request, error));
}

}  // namespace

void translation_dispatcher(Receiver<TranslationRequest> requests, AppHandlePtr handle,
                            TranslationServices services) {
  while (auto request = requests.recv()) {
    // Shared so that the request is still here when the pool refuses the job.
    auto job_request = std::make_shared<TranslationRequest>(std::move(*request));
    try {
      spawn_blocking_job([job_request, job_handle = handle, services]() mutable {
        run_translation_job(std::move(*job_request), std::move(job_handle), services);
      });
    } catch (const std::system_error& e) {
      // No thread for this job (idle ones retire, and a new one could not
      // be made): it ends with the run time's error, and the next request
      // gets its own try.
      report_failure(*job_request, *handle, e.what());
    }
  }
}

void run_translation_job(TranslationRequest request, AppHandlePtr handle, const TranslationServices& services) {
  const auto start = std::chrono::steady_clock::now();
  const bool same = is_same_language(request.src_lang, request.tgt_lang);
  Result<std::string> outcome =
      same ? Result<std::string>(request.text) : translate(request.text, request.src_lang, request.tgt_lang, services);
  if (!outcome) {
    report_failure(request, *handle, outcome.error());
    return;
  }
  const std::string& translated = *outcome;
  log_line(fmt::format("[translate] id={} {}->{} same={} {}ms: {}", request.id, request.src_lang, request.tgt_lang,
                       same, elapsed_ms(start), translated));
  log_line(fmt::format("[lat] translate {}ms same={}", elapsed_ms(start), same));
  if (!same)
    append_transcript_line(
        fmt::format("[{}] #{} \u2192 ({}) {}\n", local_time_hms(), request.id, request.tgt_lang, translated));
  emit_ignoring_failure(*handle, "translation-result", result_payload(request, translated, same));
}

}  // namespace velmira
