/*
 * Downloads the four files of an opus-mt translation model into its folder and reports progress to
 * the page as events. ensure_translation_model registers the model name in TRANSLATION_DOWNLOADS.
 * provision then creates the folder and builds one connection list. fetch_file tries each hub
 * source with each connection through try_download, whose PartialFileSink checks head and body
 * with a BodyVerifier while it writes a partial file. Files that are already valid are skipped, so
 * a run that failed part-way only fetches what is still missing.
 */
#include "models/translation_provisioning.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/process_values.hpp"
#include "models/download_acceptance.hpp"
#include "models/download_limits.hpp"
#include "models/http_client.hpp"
#include "models/hub_settings.hpp"
#include "models/model_file_verdicts.hpp"
#include "models/model_folders.hpp"
#include "models/partial_file.hpp"
#include "models/proxy_detection.hpp"

namespace velmira {

Guarded<std::unordered_set<std::string>>& TRANSLATION_DOWNLOADS = *new Guarded<std::unordered_set<std::string>>();

namespace {
namespace fs = std::filesystem;

// The test is strictly greater-than, so a valid file of exactly 1,000 bytes is fetched again.
constexpr std::uintmax_t kPresentFileBytes = 1'000;  // a local file longer than this is kept

struct ModelFile {
  const char* remote;
  const char* local;
};

// Remote paths keep the repository's "onnx/" folder, while the local names lie flat in the model
// folder.
constexpr std::array<ModelFile, 4> kModelFiles = {{
    {"onnx/encoder_model_int8.onnx", "encoder_model_int8.onnx"},
    {"onnx/decoder_model_merged_int8.onnx", "decoder_model_merged_int8.onnx"},
    {"tokenizer.json", "tokenizer.json"},
    {"config.json", "config.json"},
}};

HttpRequestOptions request_options(HttpProxy proxy) {
  HttpRequestOptions o;
  o.user_agent = "Mozilla/5.0";
  o.total_timeout = std::chrono::seconds(900);
  o.connect_timeout = std::chrono::seconds(15);
  o.max_piece = 8192;
  o.low_speed = download_low_speed_limit();
  o.proxy = std::move(proxy);
  return o;
}

// A direct connection first, then every detected proxy; `none` adds nothing.
std::vector<HttpProxy> connection_list(const std::string& probe_url) {
  std::vector<HttpProxy> list{{HttpProxy::Mode::Direct, {}}};
  for (const ProxyCandidate& c : detect_proxy_candidates(probe_url)) {
    if (c) list.push_back({HttpProxy::Mode::Url, c->url});
  }
  return list;
}

// A file already there is kept when it is long enough and a model file of
// its kind; one that fails the check is moved aside (and fetched again).
bool already_present(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  // symlink_status does not follow a link; a missing entry or a directory counts as absent and is
  // not checked.
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  const std::string problem = model_file_problem(file);
  if (problem.empty()) {
    const auto size = fs::file_size(file, ec);
    // A file that passes the check but has 1,000 bytes or fewer is not kept and is fetched again.
    return !ec && size > kPresentFileBytes;
  }
  set_aside_rejected_file(file, problem, "[translate]");
  return false;
}

// Writes a 2xx body into the partial file; remembers why it stopped.
class PartialFileSink final : public HttpBodySink {
 public:
  explicit PartialFileSink(fs::path partial) : partial_path_(std::move(partial)) {}

  bool on_response(const ResponseHead& head) override {
    // For a non-2xx answer no file is created, so try_download treats the attempt as failed and
    // tries the next connection.
    if (head.status < 200 || head.status > 299) return false;
    if (!verifier_.accept_head(head).empty()) return false;
    auto created = PartialFile::create(partial_path_);
    if (!created) {
      // This flag makes try_download skip the remaining connections for the current source.
      cannot_create_ = true;
      return false;
    }
    file_.emplace(std::move(created).value());
    return true;
  }
  bool on_piece(std::string_view piece) override {
    // file_ is set only once on_response has accepted the head. The verifier runs before the
    // write, so a piece it refuses never reaches the disk.
    return verifier_.add(piece).empty() && file_->write(piece).ok();
  }

  bool cannot_create() const { return cannot_create_; }
  std::optional<PartialFile>& file() { return file_; }
  BodyVerifier& verifier() { return verifier_; }

 private:
  BodyVerifier verifier_;
  fs::path partial_path_;
  std::optional<PartialFile> file_;  // deletes itself unless moved into place
  bool cannot_create_ = false;
};

enum class Attempt { Done, NextClient, NextSource };

Attempt try_download(const std::string& url, const HttpProxy& proxy, const fs::path& partial,
                     const fs::path& target) {
  PartialFileSink sink(partial);
  const HttpOutcome outcome = http_get(url, request_options(proxy), sink);
  // This is checked before the outcome, because the sink's stop is just a stopped transfer to
  // http_get.
  if (sink.cannot_create()) return Attempt::NextSource;
  if (outcome.kind != HttpOutcome::Kind::Completed || !sink.file()) return Attempt::NextClient;
  PartialFile& file = *sink.file();
  // The data is flushed before verify_file reads the partial file back.
  if (!file.sync().ok()) return Attempt::NextClient;
  if (!sink.verifier().verify_file(partial, model_file_kind_for(target)).empty()) return Attempt::NextClient;
  return file.move_to(target, /*keep_on_failure=*/false).ok() ? Attempt::Done : Attempt::NextClient;
}

bool fetch_file(const ModelFile& f, const fs::path& folder, const std::string& model_name,
                const HubSettings& settings, const std::vector<HttpProxy>& connections) {
  const fs::path target = folder / f.local;
  // replace_extension drops the last extension: "tokenizer.json" becomes "tokenizer.part" and
  // "encoder_model_int8.onnx" becomes "encoder_model_int8.part".
  const fs::path partial = fs::path(target).replace_extension("part");
  // Sources form the outer loop and connections the inner one: with two sources and three
  // connections, up to six GETs run in order until one is Done.
  for (const std::string& base : hub_sources(settings)) {
    const std::string url =
        fmt::format("{}/{}/{}/resolve/main/{}", base, settings.translation_owner, model_name, f.remote);
    for (const HttpProxy& proxy : connections) {
      const Attempt a = try_download(url, proxy, partial, target);
      if (a == Attempt::Done) return true;
      if (a == Attempt::NextSource) break;
    }
  }
  return false;
}

// Steps after the model name is registered; the caller unregisters it.
Status provision(std::string_view src, std::string_view tgt, const std::string& model_name) {
  const AppHandlePtr handle = app_handle();
  // Without a handle, nothing is created and no event is sent.
  if (!handle) return Status::failure("app not ready");
  const fs::path folder = model_download_dir(*handle) / model_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Status::failure(ec.message());
  emit_translation_models_status(model_name, "downloading",
                                 fmt::format("正在下载离线翻译模型 {}→{}（约 110MB，仅首次）", src, tgt));
  const HubSettings settings = hub_settings();
  // Proxies are detected once, against the first source's URL for the first file, and that list
  // serves all four files.
  const std::vector<HttpProxy> connections = connection_list(
      fmt::format("{}/{}/{}/resolve/main/{}", hub_sources(settings)[0], settings.translation_owner, model_name,
                  kModelFiles[0].remote));
  for (const ModelFile& f : kModelFiles) {
    if (already_present(folder / f.local)) continue;
    // The first file that cannot be fetched ends provisioning; files already written stay for the
    // next call.
    if (!fetch_file(f, folder, model_name, settings, connections)) {
      return Status::failure(fmt::format("下载翻译模型失败 ({})，请检查网络", f.remote));
    }
  }
  return ok_status();
}

}  // namespace

void emit_translation_models_status(const std::string& pair, const std::string& status,
                                    const std::string& message) {
  const AppHandlePtr handle = app_handle();
  if (!handle) return;
  nlohmann::ordered_json payload;  // keys in sorted order
  payload["message"] = message;
  payload["pair"] = pair;
  payload["status"] = status;
  (void)handle->emit("translation-models", payload);
}

Status ensure_translation_model(std::string_view src, std::string_view tgt) {
  // A model that is already complete returns success without registering and without any event.
  if (find_translation_model_dir(src, tgt)) return ok_status();
  const std::string model_name = translation_model_name(src, tgt);
  {
    auto downloads = TRANSLATION_DOWNLOADS.lock();
    if (downloads.poisoned()) return Status::failure("lock");
    // insert returns false for a name already present, so a second concurrent request fails and
    // emits nothing.
    if (!downloads->insert(model_name).second) return Status::failure("翻译模型正在下载中，请稍候");
  }
  const Status result = provision(src, tgt, model_name);
  {
    auto downloads = TRANSLATION_DOWNLOADS.lock();
    if (!downloads.poisoned()) downloads->erase(model_name);
  }
  if (result.ok()) {
    emit_translation_models_status(model_name, "ready", "离线翻译模型已就绪");
  } else {
    emit_translation_models_status(model_name, "error", result.error());
  }
  return result;
}

void prefetch_translation_models() {
  static constexpr std::array<std::array<const char*, 2>, 4> kPairs = {{
      {"zh", "en"}, {"en", "zh"}, {"ja", "en"}, {"ko", "en"}}};
  for (const auto& [src, tgt] : kPairs) {
    // Pairs run one after another; a failure is logged and the next pair is still tried.
    const Status r = ensure_translation_model(src, tgt);
    if (!r.ok()) log_line(fmt::format("[translate] prefetch {}-{}: {}", src, tgt, r.error()));
  }
}

void run_background_model_download(const std::string& src, const std::string& tgt) {
  (void)ensure_translation_model(src, tgt);
}

}  // namespace velmira
