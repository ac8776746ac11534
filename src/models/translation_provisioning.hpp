#pragma once
// Translation-model provisioning: makes sure the folder "opus-mt-<src>-<tgt>"
// is complete on disk, downloading the missing files from the mirror and then
// the hub, and tells the page through "translation-models" events.
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace velmira {

// Model names whose download is under way; at most one provisioning per model.
extern Guarded<std::unordered_set<std::string>>& TRANSLATION_DOWNLOADS;  // never destroyed: detached downloads may outlive exit

// Success at once (no event, no network) when find_translation_model_dir finds
// the model (every file passing its check). Otherwise downloads every file
// that is missing, not longer than 1,000 bytes or failing check_model_file
// (moved aside to "<file>.rejected") into model_download_dir(APP_HANDLE) +
// "opus-mt-<src>-<tgt>", each through a partial file "<stem>.part" made anew,
// trying the mirror then the hub, each with a direct connection first and
// then every live proxy. A body is moved into place only when it is what the
// server announced and passes check_model_file; a partial answer, an unasked
// content coding or an HTML page fails the attempt. Emits
// "downloading" and then "ready" or "error". A second call for a model being
// provisioned fails at once with "翻译模型正在下载中，请稍候" and emits nothing.
// Blocks for the whole download.
Status ensure_translation_model(std::string_view src, std::string_view tgt);

// Sends "translation-models" {message, pair, status} (keys sorted) through
// APP_HANDLE; nothing while APP_HANDLE is unset; an emit failure is dropped.
void emit_translation_models_status(const std::string& pair, const std::string& status,
                                    const std::string& message);

// Provisions zh→en, en→zh, ja→en and ko→en in this order, logging each error
// as "[translate] prefetch <src>-<tgt>: <error>". Body of the prefetch thread.
void prefetch_translation_models();

// Provisions one pair and drops the result. Meant as the body of a thread of
// its own: std::thread(run_background_model_download, src, tgt).detach().
void run_background_model_download(const std::string& src, const std::string& tgt);

}  // namespace velmira
