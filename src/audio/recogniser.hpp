#pragma once
// The recogniser: the body of the thread "whisper-asr-worker". It waits for a
// speech-model file, loads it, cuts the chunk stream into utterances,
// recognises each finished utterance (a final) and, between finals, the
// utterance in progress (a preview), emits "transcription" events, writes a
// transcript line and sends a translation request per final with text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"

namespace velmira {

// Hands out utterance ids (fetch-and-add of 1), never reused in a process.
extern std::atomic<std::uint64_t> NEXT_UTTERANCE_ID;  // initially 1
// Samples fed to segmenters; reported in the alive line.
extern std::atomic<std::uint64_t> SAMPLES_TOTAL;

// The short-lived lock on the spoken language in automatic mode.
struct LanguageLock {
  std::optional<std::string> candidate;  // language of the last automatic final
  std::optional<std::string> locked;     // forced on recognition while set
  std::chrono::steady_clock::time_point locked_at{};  // set or last confirmed
  std::uint64_t candidate_count = 0;     // consecutive finals with `candidate`

  void clear();
};

// The language to run with: `requested` unless it is "auto" (anything else
// clears the lock); in automatic mode the locked language while fewer than
// 8 whole seconds have passed since `locked_at`, else "auto" (an expired
// lock is cleared).
std::string effective_language(LanguageLock& lock, const std::string& requested,
                               std::chrono::steady_clock::time_point now);

// After an automatic final with language `language` (not empty, not
// "auto"): a second consecutive final with the candidate locks it (and each
// further one confirms it); another language becomes the new candidate and
// releases the lock.
void confirm_language(LanguageLock& lock, const std::string& language, std::chrono::steady_clock::time_point now);

// The smoothed ratio of recognition time to audio time after one final:
// the ratio itself while the average is exactly 0, else 0.4 ratio + 0.6 average.
float update_load_average(float average, float ratio);
// Recognition seconds over audio seconds, audio counted as at least 0.2 s.
float load_ratio(float infer_seconds, std::size_t sample_count);

// Previews run unless VAEL_PREVIEW is exactly "0".
bool previews_enabled();

// The file of the current speech model (CURRENT_ASR_MODEL, empty or poisoned
// read as "base"), else of "base", "small", "tiny", "turbo"; none when no
// file exists.
std::optional<std::filesystem::path> resolve_speech_model();

// ASR_LANGUAGE; none when unset or poisoned (the recogniser reads "auto").
std::optional<std::string> current_asr_language();

// The translation target for a final in `language`: TARGET_LANGUAGE
// ("zho_Hans" when unset or poisoned), or "eng_Latn" when both sides are
// Chinese.
std::string translation_target(std::string_view language);

// Sends "transcription" {id, text, language, is_final}; a failure is written
// to standard error and otherwise ignored.
void emit_transcription(AppHandle& app, std::uint64_t id, const std::string& text, const std::string& language,
                        bool is_final);

// The thread body. Runs until CAPTURE_RUNNING is cleared, the chunk channel
// is closed or a fatal error (written to standard error) ends it; it owns
// and releases the three values it is given.
void run_recogniser(Receiver<AudioChunk> chunks, Sender<TranslationRequest> requests, AppHandlePtr app);

}  // namespace velmira
