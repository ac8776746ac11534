/*
 * Downloads a Whisper ggml model file into the model folder and makes it the running model.
 * download_whisper_model registers the final path in SPEECH_DOWNLOADS and calls download. download
 * builds one URL per hub source and detects proxies once. It tries each URL with each candidate
 * through attempt_download, then each URL with the curl tool. Both kinds of attempt write the same
 * partial file and pass it through a BodyVerifier; finish then renames it into place, hands it to
 * the pipeline and emits the completion events. report_failure turns any error into a last
 * "failed" progress event.
 */
#include "models/whisper_download.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/process_values.hpp"
#include "models/curl_tool.hpp"
#include "models/download_acceptance.hpp"
#include "models/download_limits.hpp"
#include "models/http_client.hpp"
#include "models/hub_settings.hpp"
#include "models/model_file_checks.hpp"
#include "models/model_file_verdicts.hpp"
#include "models/model_folders.hpp"
#include "models/partial_file.hpp"
#include "models/proxy_detection.hpp"
#include "models/url_text.hpp"

namespace velmira {

Guarded<std::unordered_set<std::string>>& SPEECH_DOWNLOADS = *new Guarded<std::unordered_set<std::string>>();

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The comparison is <=, so a completed body of exactly 1,000,000 bytes still fails.
constexpr std::uint64_t kMinModelBytes = 1'000'000;  // a body this long or shorter is rejected
constexpr std::uint64_t kBytesPerMb = 1'048'576;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// "turbo" and "large-v3-turbo" name the same file and size, so both ids share one final path. The
// sizes serve as the progress total when no usable Content-Length arrives.
constexpr WhisperModelEntry kModels[] = {
    {"tiny", "ggml-tiny.bin", 77'691'713},
    {"base", "ggml-base.bin", 147'964'211},
    {"small", "ggml-small.bin", 487'878'827},
    {"turbo", "ggml-large-v3-turbo-q5_0.bin", 574'041'195},
    {"large-v3-turbo", "ggml-large-v3-turbo-q5_0.bin", 574'041'195},
};

// A float as the JSON number of its shortest decimal form (99.9, not
// 99.90000152587891); null when not finite.
nlohmann::ordered_json float_number(float f) {
  if (!std::isfinite(f)) return nullptr;
  // fmt's "{}" writes the shortest text that reads back as the same float, so 99.9f gives "99.9",
  // and stod turns that into the double 99.9.
  return std::stod(fmt::format("{}", f));
}

HttpRequestOptions request_options(const ProxyCandidate& candidate) {
  HttpRequestOptions o;
  o.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  o.total_timeout = std::chrono::seconds(1800);
  o.connect_timeout = std::chrono::seconds(15);
  // Each piece passes through on_piece, so this value bounds how much a single progress check
  // covers.
  o.max_piece = 65536;
  o.low_speed = download_low_speed_limit();
  if (candidate) o.proxy = {HttpProxy::Mode::Url, candidate->url};
  return o;
}

// What the page was last told about the download: a failure is reported
// with these values.
struct ProgressSoFar {
  // It is shared by reference with the sink of every attempt and with report_failure, so a later
  // attempt continues from the last values sent.
  DownloadProgress last;
};

// Writes one attempt's body into the partial file, with progress events.
class ModelFileSink final : public HttpBodySink {
 public:
  ModelFileSink(AppHandle& handle, ProgressSoFar& progress, std::uint64_t expected, fs::path partial)
      : handle_(handle), progress_(progress), expected_(expected), partial_(std::move(partial)) {}

  bool on_response(const ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      // Each reason for stopping has its own field, so attempt_download can print it after
      // http_get returns.
      rejected_status_ = head.status;
      return false;
    }
    if (std::string refused = verifier_.accept_head(head); !refused.empty()) {
      refusal_ = std::move(refused);
      return false;
    }
    const auto announced = head.content_length ? parse_content_length(*head.content_length) : std::nullopt;
    // A parsable Content-Length wins; otherwise the catalogue size is the total, for example
    // 147,964,211 for "base".
    total_ = announced.value_or(expected_);
    auto created = PartialFile::create(partial_);
    if (!created) {
      create_error_ = created.error();
      return false;
    }
    file_.emplace(std::move(created).value());
    // Because the clock starts here, the first progress event comes at least 250 ms after the
    // head, not with the first piece.
    last_progress_ = Clock::now();
    return true;
  }

  bool on_piece(std::string_view piece) override {
    if (std::string too_long = verifier_.add(piece); !too_long.empty()) {
      refusal_ = std::move(too_long);
      return false;
    }
    if (Status w = file_->write(piece); !w.ok()) {
      write_error_ = w.error();
      return false;
    }
    downloaded_ += piece.size();
    const auto now = Clock::now();
    // Events are limited to one per 250 ms, however small the pieces are.
    if (now - last_progress_ >= kProgressInterval) {
      last_progress_ = now;
      progress_.last.downloaded_bytes = downloaded_;
      progress_.last.total_bytes = total_;
      // 74,000,000 of 147,964,211 bytes gives about 50.01; the value stays below 100 until finish
      // sends "completed".
      progress_.last.percent = download_percent(downloaded_, total_);
      (void)emit_download_progress(handle_, progress_.last);
    }
    return true;
  }

  // These are public so attempt_download can read why the transfer stopped and can take the file.
  std::optional<long> rejected_status_;
  std::optional<std::string> refusal_;
  std::optional<std::string> create_error_;
  std::optional<std::string> write_error_;
  std::optional<PartialFile> file_;  // deleted with the sink unless kept
  std::uint64_t downloaded_ = 0;
  BodyVerifier verifier_;

 private:
  AppHandle& handle_;
  ProgressSoFar& progress_;
  std::uint64_t expected_;
  fs::path partial_;
  std::uint64_t total_ = 0;
  Clock::time_point last_progress_;
};

void print_rejection(std::string_view why) { print_error_line(fmt::format("[model] Rejected download: {}", why)); }

enum class Attempt { Succeeded, Failed };

// One GET through one candidate. A partial file that cannot be created ends
// the whole download: that error is returned.
Result<Attempt> attempt_download(AppHandle& handle, const WhisperModelEntry& entry, ProgressSoFar& progress,
                                 const std::string& url, const ProxyCandidate& candidate,
                                 const fs::path& partial) {
  print_line(fmt::format("[model] Trying download from {} (proxy: {})", without_credentials(url),
                         candidate ? candidate->shown : std::string("none")));
  ModelFileSink sink(handle, progress, entry.expected_size, partial);
  const HttpOutcome outcome = http_get(url, request_options(candidate), sink);
  switch (outcome.kind) {
    case HttpOutcome::Kind::RequestError:
      print_error_line(fmt::format("[model] HTTP request failed ({})", without_credentials(outcome.error)));
      return Attempt::Failed;
    case HttpOutcome::Kind::ReadError:
      print_error_line(fmt::format("[model] Download stream read error: {}", without_credentials(outcome.error)));
      return Attempt::Failed;
    case HttpOutcome::Kind::Stopped:
      // A partial file that cannot be created ends the whole download with an error instead of
      // moving on to the next candidate.
      if (sink.create_error_) return Error{"无法创建临时文件: " + *sink.create_error_};
      if (sink.rejected_status_) print_error_line(fmt::format("[model] Non-success HTTP status: {}", *sink.rejected_status_));
      if (sink.refusal_) print_rejection(*sink.refusal_);
      if (sink.write_error_) print_error_line(fmt::format("[model] File write error: {}", *sink.write_error_));
      return Attempt::Failed;
    case HttpOutcome::Kind::Completed:
      break;
  }
  // A Completed outcome without an accepted head means no file was ever opened.
  if (!sink.file_) return Attempt::Failed;
  if (sink.downloaded_ <= kMinModelBytes) return Attempt::Failed;  // the sink deletes the file
  (void)sink.file_->sync();
  std::string why = sink.verifier_.verify_file(partial, ModelFileKind::WhisperGgml);
  // finish renames by path, so the file at that path must still be the one this sink wrote.
  if (why.empty() && !sink.file_->still_at_path()) why = "the partial file was replaced while it was written";
  if (!why.empty()) {
    print_rejection(why);
    return Attempt::Failed;
  }
  // keep() stops the PartialFile from deleting the file when the sink goes out of scope, so finish
  // can rename it.
  sink.file_->keep();
  return Attempt::Succeeded;
}

// The curl tool's attempt for one address: its body goes into a partial file
// of our own making and passes the same checks as the client's.
Result<Attempt> curl_tool_attempt(const std::string& url, const fs::path& partial) {
  auto created = PartialFile::create(partial);
  if (!created) return Error{"无法创建临时文件: " + created.error()};
  PartialFile file = std::move(created).value();
  // The tool writes the body straight into this descriptor and returns the parsed head; a failed
  // run is an ordinary failed attempt.
  Result<ResponseHead> head = run_curl_tool(url, file.fd());
  if (!head) return Attempt::Failed;
  if (head->status < 200 || head->status > 299) {
    print_error_line(fmt::format("[model] Non-success HTTP status: {}", head->status));
    return Attempt::Failed;
  }
  BodyVerifier verifier;
  std::string why = verifier.accept_head(*head);
  // The client checks the body while it streams; here the finished file is read back through the
  // same verifier instead.
  if (why.empty()) why = add_file_contents(verifier, partial);
  if (why.empty() && verifier.received() <= kMinModelBytes) return Attempt::Failed;  // the tool's error page
  if (why.empty()) why = verifier.verify_file(partial, ModelFileKind::WhisperGgml);
  if (why.empty() && !file.still_at_path()) why = "the partial file was replaced while it was written";
  if (!why.empty()) {
    print_rejection(why);
    return Attempt::Failed;
  }
  (void)file.sync();
  file.keep();
  return Attempt::Succeeded;
}

// A file at the final path that is not a model would be reported as
// present by nobody, yet stay in the way: it is moved aside, with a line.
void move_aside_unless_model(const fs::path& final_path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(final_path, ec);
  // A missing entry or a directory is left alone; only another entry that fails model_file_problem
  // is moved aside.
  if (ec || !fs::exists(st) || fs::is_directory(st)) return;
  const std::string why = model_file_problem(final_path);
  if (!why.empty()) set_aside_rejected_file(final_path, why, "[model]");
}

Result<std::string> finish(const AppHandlePtr& handle, const WhisperModelEntry& entry, std::string_view model_id,
                           const fs::path& partial, const fs::path& final_path, const PipelineControl& pipeline) {
  std::error_code ec;
  fs::rename(partial, final_path, ec);
  if (ec) return Error{"重命名已下载模型失败: " + ec.message()};
  const auto length = fs::file_size(final_path, ec);
  // The value is in whole mebibytes, rounded down: 147,964,211 bytes give 141.
  const std::uint64_t size_mb = ec ? 0 : length / kBytesPerMb;
  print_line(fmt::format("[model] Successfully ready: {} ({} MB)", final_path.string(), size_mb));
  // With switch_model, the pipeline decides whether the model becomes current; without it, the id
  // goes straight into CURRENT_ASR_MODEL and the pipeline is restarted.
  if (pipeline.switch_model) {
    // The new file becomes current only once it has loaded; until then, and
    // when it cannot load, the previous model stays in use.
    const std::string why = pipeline.switch_model(handle, std::string(model_id), final_path);
    if (!why.empty()) {
      // Not a model whisper.cpp can use: gone, so that the next attempt
      // downloads it afresh instead of finding it present.
      fs::remove(final_path, ec);
      nlohmann::ordered_json failed;  // keys in sorted order
      failed["model_id"] = std::string(model_id);
      failed["success"] = false;
      (void)handle->emit("model-switched", failed);
      return Error{fmt::format("模型 {} 已下载但无法加载: {}", entry.file_name, why)};
    }
  } else {
    {
      auto current = CURRENT_ASR_MODEL.lock();
      if (!current.poisoned()) *current = std::string(model_id);
    }
    if (pipeline.restart) pipeline.restart(handle);
  }
  (void)emit_download_progress(*handle, {std::string(model_id), size_mb * kBytesPerMb, size_mb * kBytesPerMb,
                                         100.0f, "completed"});
  // The completion event just sent gives size_mb times 1,048,576 for both counts, so 141 MB shows
  // as 147,849,216 bytes rather than the exact length.
  nlohmann::ordered_json switched;  // keys in sorted order
  switched["model_id"] = std::string(model_id);
  switched["success"] = true;
  (void)handle->emit("model-switched", switched);
  return fmt::format("模型 {} 下载成功并已就绪（{} MB）", entry.file_name, size_mb);
}

Result<std::string> download(const AppHandlePtr& handle, const WhisperModelEntry& entry, std::string_view model_id,
                             const fs::path& partial, const fs::path& final_path, const PipelineControl& pipeline,
                             ProgressSoFar& progress) {
  print_line(fmt::format("[model] Preparing download for {} into {}", entry.file_name, final_path.string()));
  move_aside_unless_model(final_path);
  const HubSettings settings = hub_settings();
  // There is one URL per hub source, in hub_sources order.
  std::vector<std::string> urls;
  for (const std::string& base : hub_sources(settings)) {
    urls.push_back(fmt::format("{}/{}/whisper.cpp/resolve/main/{}", base, settings.speech_owner, entry.file_name));
  }
  // Proxies are probed once, against the first URL; the same candidates serve every source.
  const std::vector<ProxyCandidate> candidates = detect_proxy_candidates(urls.front());
  for (const std::string& url : urls) {
    for (const ProxyCandidate& candidate : candidates) {
      Result<Attempt> a = attempt_download(*handle, entry, progress, url, candidate, partial);
      // An error here (a partial file that cannot be created) stops all remaining candidates and
      // the curl fallback.
      if (!a) return Error{a.error()};
      if (*a == Attempt::Succeeded) return finish(handle, entry, model_id, partial, final_path, pipeline);
    }
  }
  // This is reached only when every source has failed through every candidate.
  print_line("[model] Falling back to the system curl tool...");
  for (const std::string& url : urls) {
    Result<Attempt> a = curl_tool_attempt(url, partial);
    if (!a) return Error{a.error()};
    if (*a == Attempt::Succeeded) return finish(handle, entry, model_id, partial, final_path, pipeline);
  }
  std::error_code ec;
  // The partial file is removed only after the last attempt has failed.
  fs::remove(partial, ec);
  return Error{fmt::format("下载模型 {} 失败，请检查网络连接或稍后重试", entry.file_name)};
}

}  // namespace

float download_percent(std::uint64_t downloaded, std::uint64_t total) {
  // A zero total counts as one, so the quotient stays finite and the cap below still applies.
  const float divisor = static_cast<float>(total == 0 ? 1 : total);
  // The 99.9 cap keeps 100 for the "completed" event: 150 bytes of a 100-byte total still gives
  // 99.9.
  return std::min(static_cast<float>(downloaded) / divisor * 100.0f, 99.9f);
}

std::optional<WhisperModelEntry> whisper_model_entry(std::string_view model_id) {
  for (const WhisperModelEntry& e : kModels) {
    // The id must match exactly; an unknown id gives none.
    if (e.id == model_id) return e;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model_id"] = p.model_id;
  j["downloaded_bytes"] = p.downloaded_bytes;
  j["total_bytes"] = p.total_bytes;
  j["percent"] = float_number(p.percent);
  j["status"] = p.status;
  return j;
}

nlohmann::ordered_json failed_download_json(const DownloadProgress& last, const std::string& error) {
  nlohmann::ordered_json j = to_json(last);
  // The "downloading" status from to_json is overwritten in place, so "status" keeps its position
  // and "error" is added last.
  j["status"] = "failed";
  j["error"] = error;
  return j;
}

Status emit_download_progress(AppHandle& handle, const DownloadProgress& progress) {
  return handle.emit("model-download-progress", to_json(progress));
}

namespace {

// The page's progress ends with "failed" and the error text.
Result<std::string> report_failure(AppHandle& handle, const ProgressSoFar& progress, Result<std::string> result) {
  // A success passes through unchanged and emits nothing.
  if (result.ok()) return result;
  (void)handle.emit("model-download-progress", failed_download_json(progress.last, result.error()));
  return result;
}

}  // namespace

Result<std::string> download_whisper_model(const AppHandlePtr& handle, std::string_view model_id,
                                           const PipelineControl& pipeline) {
  ProgressSoFar progress;
  // These are set before the lookup, so even an unknown id produces a failed event that names it.
  progress.last.model_id = std::string(model_id);
  progress.last.status = "downloading";
  const std::optional<WhisperModelEntry> entry = whisper_model_entry(model_id);
  if (!entry) return report_failure(*handle, progress, Error{fmt::format("未知模型编号: {}", model_id)});
  progress.last.total_bytes = entry->expected_size;
  const fs::path dir = model_download_dir(*handle);
  const fs::path final_path = dir / entry->file_name;
  const fs::path partial = dir / (std::string(entry->file_name) + ".part");
  // A model that is already found returns success without registering and without any progress
  // event.
  if (find_whisper_model(model_id, handle)) return fmt::format("模型 {} 已存在于本地", entry->file_name);

  // Two writers of one partial file would corrupt it: the second request for
  // a file fails at once. The set stays usable even if its lock was poisoned.
  const std::string key = final_path.string();
  // The key is the final path, not the id, so "turbo" and "large-v3-turbo" cannot download at the
  // same time.
  if (!SPEECH_DOWNLOADS.lock()->insert(key).second) {
    return Error{fmt::format("模型 {} 正在下载中，请稍候", entry->file_name)};
  }
  Result<std::string> result = download(handle, *entry, model_id, partial, final_path, pipeline, progress);
  // The path is removed before the failure event, so a request made in answer to that event is not
  // refused.
  SPEECH_DOWNLOADS.lock()->erase(key);
  return report_failure(*handle, progress, std::move(result));
}

}  // namespace velmira
