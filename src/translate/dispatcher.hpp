#pragma once
// The translation dispatcher: one blocking job per translation request, never
// waited for, each reporting "translation-result" or "translation-error"
// through its own clone of the application handle.
#include "core/shared_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"
#include "translate/routing.hpp"

namespace velmira {

// Receives requests until every sender is gone and the queue is drained,
// starting run_translation_job on the blocking pool for each, detached.
// The jobs translate through `services` (the real models unless a test says
// otherwise).
void translation_dispatcher(Receiver<TranslationRequest> requests, AppHandlePtr handle,
                            TranslationServices services = default_translation_services());

// Translates one request (passing same-language text through unchanged),
// logs "[translate] id=…" and "[lat] translate …", appends the transcript
// line of a translation, and emits "translation-result"; on failure logs,
// prints "[translate] Translation error: …" to standard error and emits
// "translation-error" {"error", "id"}. A failed emit is ignored.
void run_translation_job(TranslationRequest request, AppHandlePtr handle,
                         const TranslationServices& services = default_translation_services());

}  // namespace velmira
