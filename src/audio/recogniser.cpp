/*
 * Runs the speech-recognition thread. run_recogniser waits for a usable model file, draining audio
 * meanwhile, then loads it and hands it to a Recogniser. On each pass the Recogniser receives
 * chunks, feeds them to the segmenter and recognises one finished utterance from a bounded queue,
 * or a preview of the utterance in progress when none waits. In automatic mode, effective_language
 * and confirm_language share a LanguageLock that carries a confirmed language from one final to
 * the next. Every final, preview and discard is tagged with current_id_, which is renewed after
 * each final and each discard that is reported.
 */
#include "audio/recogniser.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/script_checks.hpp"
#include "audio/segmenter.hpp"
#include "audio/speech_model_report.hpp"
#include "audio/whisper_runner.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"
#include "core/transcript.hpp"
#include "models/model_file_checks.hpp"
#include "models/model_folders.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"
#include "translate/language_codes.hpp"

namespace velmira {

std::atomic<std::uint64_t> NEXT_UTTERANCE_ID{1};
std::atomic<std::uint64_t> SAMPLES_TOTAL{0};

namespace {

using Clock = std::chrono::steady_clock;

// Pause between searches for a usable model file while none is found.
constexpr auto kModelRetry = std::chrono::milliseconds(500);
// Each pass blocks at most this long for its first block, so a cleared CAPTURE_RUNNING is seen
// within about this time plus any recognition in progress.
constexpr auto kReceiveWait = std::chrono::milliseconds(60);
constexpr auto kAliveEvery = std::chrono::seconds(60);
// Compared after truncation to whole seconds, so a lock lasts until 8.0 s have passed.
constexpr auto kLockLifetime = std::chrono::seconds(8);
// With more than two finals waiting, the oldest are dropped until two remain.
constexpr std::size_t kMaxPendingFinals = 2;
// At 16 kHz, 24000 samples are 1.5 s of audio between previews.
constexpr std::uint64_t kPreviewEvery = 24000;
// Previews are skipped while recognition takes more than 35% of the audio's duration on the
// smoothed average.
constexpr float kPreviewLoadLimit = 0.35f;
constexpr float kSampleRate = 16000.0f;

// The segmenter's defaults are the recogniser's tuning; the capture's pause
// gate owes a pause the same end silence.
SegmenterConfig recogniser_segmenter_config() { return SegmenterConfig{}; }

// fetch_add returns the value before the increment, so the first id handed out is 1.
std::uint64_t fresh_utterance_id() { return NEXT_UTTERANCE_ID.fetch_add(1); }

// Whole seconds plus nanoseconds, as the float the load ratio uses.
float seconds_of(Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Splits the count into whole seconds and the remainder before converting: 1'250'000'000 ns
  // gives 1 + 0.25 = 1.25.
  return static_cast<float>(static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
}

// One recogniser: the loaded model and everything its loop keeps.
class Recogniser {
 public:
  // Draws the first utterance id at once and starts the alive timer, so the first alive line comes
  // 60 s after construction.
  Recogniser(std::unique_ptr<WhisperModel> model, Receiver<AudioChunk>& chunks,
             Sender<TranslationRequest>& requests, const AppHandlePtr& app)
      : model_(std::move(model)), chunks_(chunks), requests_(requests), app_(app),
        segmenter_(recogniser_segmenter_config()), current_id_(fresh_utterance_id()),
        alive_timer_(Clock::now()) {}

  void run() {
    log_line("[asr] worker loop started");
    while (CAPTURE_RUNNING.load()) {
      if (!pass()) break;
    }
    // A stop drops the utterance in progress. If the page shows a preview of
    // it, end it as a discard does, so that the live line goes at once.
    if (previewed_id_ == current_id_) emit(current_id_, "", "auto", true);
  }

 private:
  // One pass of the loop; false when the chunk channel has closed.
  bool pass() {
    const auto now = Clock::now();
    if (now - alive_timer_ >= kAliveEvery) {
      alive_timer_ = now;
      log_line(fmt::format("[asr] alive: samples_total={} finals_q={}", SAMPLES_TOTAL.load(), pending_finals_.size()));
    }
    // Waits for the first block, then drains whatever is already queued without waiting, so a
    // backlog is segmented before any recognition; a close seen in the first receive skips the
    // drain.
    bool closed = take(chunks_.recv_until(Clock::now() + kReceiveWait));
    while (!closed) {
      auto received = chunks_.try_recv();
      if (received.status == RecvStatus::Empty) break;
      closed = take(std::move(received));
    }

    // A discard ends the shown preview with an empty final and a new id, but only when no finals
    // wait: otherwise the current id still belongs to the next final that final_of emits. The flag
    // is cleared in either case.
    if (segmenter_.discarded()) {
      segmenter_.clear_discarded();
      if (pending_finals_.empty()) {
        emit(current_id_, "", "auto", true);
        current_id_ = fresh_utterance_id();
      }
    }
    // Recognition that falls behind drops the oldest waiting utterances to
    // bound the latency, but never without a word.
    while (pending_finals_.size() > kMaxPendingFinals) {
      report_dropped(pending_finals_.front().size());
      pending_finals_.pop_front();
    }
    // Only one final is recognised per pass, so audio keeps being received between recognitions.
    // When the channel has closed, this last pass still recognises one waiting final, and any
    // others are dropped with the loop.
    if (!pending_finals_.empty()) {
      std::vector<float> utterance = std::move(pending_finals_.front());
      pending_finals_.pop_front();
      final_of(utterance);
    } else {
      consider_preview();
    }
    return !closed;
  }

  // Feeds a received block to the segmenter; true when the channel is closed.
  // (While paused the capture hands on silence.)
  bool take(Received<AudioChunk> received) {
    // A timeout (Empty) neither feeds the segmenter nor closes.
    if (received.status == RecvStatus::Closed) return true;
    if (received.status == RecvStatus::Value) {
      const AudioChunk& block = *received.value;
      SAMPLES_TOTAL.fetch_add(block.size());
      segment(block);
    }
    return false;
  }

  void segment(std::span<const float> block) {
    // The segmenter returns an utterance when one ends; utterances queue in the order they finish.
    if (auto utterance = segmenter_.segment_block(block)) pending_finals_.push_back(std::move(*utterance));
  }

  static void report_dropped(std::size_t samples) {
    const std::string line = fmt::format(
        "[asr] dropped an utterance of {} samples ({:.1f}s audio): recognition is behind, {} newer ones wait",
        samples, static_cast<float>(samples) / kSampleRate, kMaxPendingFinals);
    log_line(line);
    print_error_line(line);
  }

  std::string requested_language() const { return current_asr_language().value_or("auto"); }

  void final_of(const std::vector<float>& utterance) {
    log_line(fmt::format("[asr] final chunk {} samples", utterance.size()));
    // The requested language is read afresh for each final, so a change applies from the next
    // utterance.
    const std::string requested = requested_language();
    std::string effective = effective_language(lock_, requested, Clock::now());

    const auto t0 = Clock::now();
    Result<Recognition> result = run_whisper(*model_, utterance, effective);
    // Only a language forced by the lock is checked. If the text's script differs from the script
    // expected for that language (and is not "none"), the lock is cleared and the utterance is
    // recognised again in automatic mode.
    if (requested == "auto" && effective != "auto" && result.ok() && !result->text.empty()) {
      const std::string_view script = detect_script(result->text);
      if (script != "none" && script != expected_script(effective)) {
        log_line(fmt::format("[asr] script mismatch under forced {}; re-detecting", effective));
        lock_.clear();
        effective = "auto";
        result = run_whisper(*model_, utterance, effective);
      }
    }
    // The timing spans both runs when the script check re-ran recognition.
    const auto elapsed = Clock::now() - t0;
    const float audio_seconds = static_cast<float>(utterance.size()) / kSampleRate;
    // For example, 0.5 s of recognition for 32000 samples (2 s) gives a ratio of 0.25; with a
    // previous average of 0.4 the new one is 0.1 + 0.24 = 0.34, just under the preview limit.
    load_average_ = update_load_average(load_average_, load_ratio(seconds_of(elapsed), utterance.size()));
    log_line(fmt::format("[asr] infer {}ms for {:.1f}s audio, load_ratio={:.2f}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), audio_seconds,
                         load_average_));

    // Each of the three outcomes emits a final for current_id_, so a preview shown for this
    // utterance is always closed; a failure is reported with language "auto".
    if (!result.ok()) {
      log_line(fmt::format("[asr] Transcription error: {}", result.error()));
      emit(current_id_, "", "auto", true);
    } else if (result->text.empty()) {
      emit(current_id_, "", result->language, true);
    } else {
      deliver_final(requested, *result);
    }
    current_id_ = fresh_utterance_id();
  }

  void deliver_final(const std::string& requested, const Recognition& result) {
    const std::string& language = result.language;
    log_line(fmt::format("[asr] Final id={} ({}): {}", current_id_, language, result.text));
    // Only automatic finals that name a real language feed the lock; a requested language never
    // confirms it.
    if (requested == "auto" && !language.empty() && language != "auto")
      confirm_language(lock_, language, Clock::now());
    emit(current_id_, result.text, language, true);
    // One line per final with its local time, id, language and text.
    append_transcript_line(fmt::format("[{}] #{} ({}) {}\n", local_time_hms(), current_id_, language, result.text));
    // A dispatcher that is gone just means nobody translates this one.
    requests_.send(TranslationRequest{result.text, language, translation_target(language), current_id_});
  }

  // The counter is reset whenever a preview is due, even if previews are off or the load is too
  // high, so a skipped preview waits another 24000 samples instead of being retried on the next
  // pass.
  void consider_preview() {
    const bool on = previews_enabled();
    const bool due = segmenter_.in_speech() && segmenter_.speech_samples() >= segmenter_.min_speech_samples() &&
                     segmenter_.samples_since_preview() >= kPreviewEvery;
    if (!due) return;
    segmenter_.reset_samples_since_preview();
    if (!on || load_average_ > kPreviewLoadLimit) return;
    // Recognises everything the segmenter has buffered for the utterance so far.
    const std::vector<float> copy(segmenter_.buffer().begin(), segmenter_.buffer().end());
    const std::string effective = effective_language(lock_, requested_language(), Clock::now());
    Result<Recognition> result = run_whisper(*model_, copy, effective);
    // A preview that fails, is empty or ends after the stop is dropped without a word;
    // previewed_id_ is set only for one that was emitted, which run checks at the stop.
    if (!result.ok() || result->text.empty() || !CAPTURE_RUNNING.load()) return;
    log_line(fmt::format("[asr] preview id={}: {}", current_id_, result->text));
    emit(current_id_, result->text, result->language, false);
    previewed_id_ = current_id_;
  }

  void emit(std::uint64_t id, const std::string& text, const std::string& language, bool is_final) {
    // With a null app handle nothing is emitted, but recognition, the transcript and the requests
    // go on.
    if (app_) emit_transcription(*app_, id, text, language, is_final);
  }

  // Declared so that the finals, the lock and the segmenter go before the model.
  std::unique_ptr<WhisperModel> model_;
  Receiver<AudioChunk>& chunks_;
  Sender<TranslationRequest>& requests_;
  // A reference to run_recogniser's handle, which outlives the Recogniser; it may be null.
  const AppHandlePtr& app_;
  UtteranceSegmenter segmenter_;
  LanguageLock lock_;
  // Finished utterances waiting for recognition, oldest at the front.
  std::deque<std::vector<float>> pending_finals_;
  std::uint64_t current_id_;
  std::uint64_t previewed_id_ = 0;  // the id of the last preview (ids start at 1)
  // Exactly 0 means no final has been timed yet, so the first ratio is taken as it is.
  float load_average_ = 0.0f;
  Clock::time_point alive_timer_;
};

// Waits for a model file while capture runs, dropping every block that
// arrives meanwhile. None when capture stopped first.
std::optional<std::filesystem::path> wait_for_model(Receiver<AudioChunk>& chunks) {
  std::optional<std::filesystem::path> path = resolve_speech_model();
  while (!path) {
    if (!CAPTURE_RUNNING.load()) return std::nullopt;
    // Drops only delivered blocks; a closed channel does not end the wait, only CAPTURE_RUNNING
    // does.
    while (chunks.try_recv().status == RecvStatus::Value) {
    }
    std::this_thread::sleep_for(kModelRetry);
    path = resolve_speech_model();
  }
  // A stop during the last search wins over a path that was found.
  if (!CAPTURE_RUNNING.load()) return std::nullopt;
  return path;
}

}  // namespace

// locked_at is left as it is; it is read only while locked is set.
void LanguageLock::clear() {
  candidate.reset();
  locked.reset();
  candidate_count = 0;
}

// Example in automatic mode: locked at t, a call at t + 7.9 s truncates to 7 s and keeps the lock;
// at t + 8.0 s the lock is cleared. A requested language clears the lock, so a return to "auto"
// starts afresh.
std::string effective_language(LanguageLock& lock, const std::string& requested, Clock::time_point now) {
  if (requested != "auto") {
    lock.clear();
    return requested;
  }
  if (!lock.locked) return "auto";
  if (now < lock.locked_at || std::chrono::duration_cast<std::chrono::seconds>(now - lock.locked_at) < kLockLifetime)
    return *lock.locked;
  lock.clear();
  return "auto";
}

// Example: finals in en, en lock en at the second; a third en refreshes locked_at; then fr becomes
// the candidate with a count of 1 and unlocks.
void confirm_language(LanguageLock& lock, const std::string& language, Clock::time_point now) {
  if (lock.candidate == language) {
    ++lock.candidate_count;
    if (lock.candidate_count >= 2) {
      lock.locked = language;
      lock.locked_at = now;
    }
  } else {
    lock.candidate = language;
    lock.candidate_count = 1;
    lock.locked.reset();
  }
}

float update_load_average(float average, float ratio) {
  // A real average that is exactly 0 is also taken as no average.
  if (average == 0.0f) return ratio;
  return 0.4f * ratio + 0.6f * average;
}

// The 0.2 s floor keeps very short utterances from inflating the ratio: 0.1 s of recognition for
// 1600 samples (0.1 s) gives 0.5, not 1.0.
float load_ratio(float infer_seconds, std::size_t sample_count) {
  const float audio = static_cast<float>(sample_count) / kSampleRate;
  return infer_seconds / std::max(audio, 0.2f);
}

// An unset variable compares unequal to "0", so previews are on.
bool previews_enabled() { return env_var("VAEL_PREVIEW") != std::optional<std::string>("0"); }

std::optional<std::filesystem::path> resolve_speech_model() {
  std::string current;
  {
    // A poisoned guard leaves the name empty, and so it falls back to "base".
    auto guard = CURRENT_ASR_MODEL.lock();
    if (!guard.poisoned()) current = *guard;
  }
  if (current.empty()) current = "base";
  // A file that is not a usable model counts as missing, so that a damaged
  // file never hides a good one of the fallbacks.
  auto usable = [](const std::string& id) -> std::optional<std::filesystem::path> {
    auto path = find_whisper_model(id);
    // An empty report from check_model_file counts as usable.
    if (path && check_model_file(*path, ModelFileKind::WhisperGgml).empty()) return path;
    return std::nullopt;
  };
  if (auto path = usable(current)) return path;
  for (const char* id : {"base", "small", "tiny", "turbo"}) {
    if (auto path = usable(id)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> current_asr_language() {
  auto guard = ASR_LANGUAGE.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

std::string translation_target(std::string_view language) {
  std::string target = "zho_Hans";
  {
    auto guard = TARGET_LANGUAGE.lock();
    // A poisoned guard or an unset target keeps "zho_Hans".
    if (!guard.poisoned() && guard->has_value()) target = **guard;
  }
  const auto source_side = model_lang_code(language);
  const auto target_side = model_lang_code(target);
  // When model_lang_code maps both the final's language and the target to "zh", the request goes
  // to English instead.
  if (source_side == std::optional<std::string_view>("zh") && target_side == std::optional<std::string_view>("zh"))
    return "eng_Latn";
  return target;
}

void emit_transcription(AppHandle& app, std::uint64_t id, const std::string& text, const std::string& language,
                        bool is_final) {
  // ordered_json keeps the keys in the order id, text, language, is_final.
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["text"] = text;
  payload["language"] = language;
  payload["is_final"] = is_final;
  Status sent = app.emit("transcription", payload);
  if (!sent) print_error_line(fmt::format("[asr] Failed to emit transcription event: {}", sent.error()));
}

void run_recogniser(Receiver<AudioChunk> chunks, Sender<TranslationRequest> requests, AppHandlePtr app) {
  // Each exit reports the load outcome under this value: NotTried when capture stopped before a
  // model was found, Failed for a path that is not UTF-8 or a failed load, Loaded before the loop
  // runs.
  const std::uint64_t me = recogniser_pipeline();
  const std::optional<std::filesystem::path> path = wait_for_model(chunks);
  if (!path) {
    report_speech_model(me, SpeechLoadOutcome::NotTried, {}, {});
    return;
  }
  const std::string path_text = path->string();
  if (!is_valid_utf8(path_text)) {
    print_error_line("[asr] Error in ASR worker thread: Invalid model path string");
    report_speech_model(me, SpeechLoadOutcome::Failed, *path, "Invalid model path string");
    return;
  }
  log_line(fmt::format("[asr] Loading model: {}", path_text));
  auto model = WhisperModel::load(*path, [] { log_line("[asr] Whisper model loaded successfully"); });
  if (!model.ok()) {
    print_error_line(fmt::format("[asr] Error in ASR worker thread: {}", model.error()));
    report_speech_model(me, SpeechLoadOutcome::Failed, *path, model.error());
    return;
  }
  report_speech_model(me, SpeechLoadOutcome::Loaded, *path, {});
  // The temporary Recogniser, and with it the model, is destroyed at the end of this statement,
  // before free memory is returned.
  Recogniser(std::move(model.value()), chunks, requests, app).run();
  // The model is gone: what it held goes back to the system, or every
  // restart (a new thread, often a new arena) would keep a share of it.
  return_free_memory();
}

}  // namespace velmira
