#include "commands/speech_model_switch.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/pipeline.hpp"
#include "audio/speech_model_report.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"
#include "models/model_file_checks.hpp"

namespace velmira {
namespace {

// The new recogniser starts once the old one has finished its run in
// progress and then loads the file; on a loaded machine a large model takes
// tens of seconds.
constexpr auto kLoadWait = std::chrono::seconds(120);

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string switch_speech_model(const AppHandlePtr& handle, const std::string& model_id,
                                const std::filesystem::path& file) {
  if (std::string why = check_model_file(file, ModelFileKind::WhisperGgml); !why.empty()) return why;
  std::optional<std::string> previous;
  {
    auto current = CURRENT_ASR_MODEL.lock();
    if (!current.poisoned()) {
      previous = *current;
      *current = model_id;
    }
  }
  // Pipelines begun so far are being replaced, also one that an earlier
  // restart began whose recogniser has not run yet: their recognisers'
  // reports (a waiting one ends "not tried") say nothing about this file.
  const std::uint64_t older = latest_pipeline();
  restart_pipeline(handle);
  const SpeechModelReport report = wait_for_later_recogniser(older, kLoadWait);
  std::string why;
  if (report.recogniser <= older) {
    log_line(fmt::format("[model] no load report for {} yet; keeping it", file.string()));
  } else if (report.outcome == SpeechLoadOutcome::Failed) {
    why = report.error;
  } else if (report.outcome == SpeechLoadOutcome::Loaded && !same_file(report.file, file)) {
    why = fmt::format("{} was loaded in place of {}", report.file.string(), file.string());
  }
  if (why.empty()) return {};
  print_error_line(fmt::format("[model] {} did not load: {}", file.string(), why));
  if (previous) {
    auto current = CURRENT_ASR_MODEL.lock();
    if (!current.poisoned()) *current = *previous;
  }
  restart_pipeline(handle);
  return why;
}

void emit_failed_model_switch(AppHandle& handle, const std::string& model_id) {
  nlohmann::ordered_json switched;  // keys in sorted order
  switched["model_id"] = model_id;
  switched["success"] = false;
  (void)handle.emit("model-switched", switched);
}

}  // namespace velmira
