/*
 * Loads a Whisper model and its decoding state, runs decoding on a buffer of samples and turns the
 * segments into one text with a language code. run_whisper decodes and reads the segment texts;
 * join_segments re-encodes each, drops those the segment filter rejects, joins the rest and
 * collapses repetition. The joined text is then checked as a whole, and for "auto" the reported
 * language comes from result_language. WhisperModel owns the context and state and frees both.
 */
#include "audio/whisper_runner.hpp"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include "audio/script_checks.hpp"
#include "audio/text_filters.hpp"
#include "audio/whisper_settings.hpp"
#include "models/model_file_checks.hpp"

namespace velmira {
namespace {

void discard_library_log(ggml_log_level, const char*, void*) {}

void silence_library_log() {
  static std::once_flag once;
  // call_once installs the discarding logger a single time even when several threads load models.
  std::call_once(once, [] { whisper_log_set(discard_library_log, nullptr); });
}

// Re-encodes `raw` with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  const auto length = static_cast<int32_t>(raw.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Valid sequences are copied byte for byte, so the output is valid UTF-8 that first_code_point
    // and last_code_point can read.
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(raw.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

// First and last code points of a valid UTF-8 text (not empty).
UChar32 first_code_point(std::string_view t) {
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(t.size()), c);
  return c;
}
UChar32 last_code_point(std::string_view t) {
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  auto i = static_cast<int32_t>(t.size());
  UChar32 c;
  U8_PREV(s, 0, i, c);
  return c;
}

// Han, kana and Hangul syllables: a space goes between two segments only when neither the end of
// the text so far nor the start of the next segment is in these ranges, so "hello" and "world"
// give "hello world" while a Han ending followed by "world" joins directly.
bool joins_without_space(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

std::vector<std::string> asr_read_segments(whisper_state* state) {
  std::vector<std::string> segments;
  const int count = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < count; ++i) {
    if (const char* text = whisper_full_get_segment_text_from_state(state, i)) segments.emplace_back(text);
  }
  return segments;
}

int asr_detected_language(whisper_state* state) { return whisper_full_lang_id_from_state(state); }

void asr_release_state(whisper_state* state) { whisper_free_state(state); }

void asr_release_model(whisper_context* context) { whisper_free(context); }

WhisperModel::~WhisperModel() {
  // The state is freed before the context it was made from.
  asr_release_state(state_);
  asr_release_model(context_);
}

Result<std::unique_ptr<WhisperModel>> WhisperModel::load(const std::filesystem::path& path,
                                                         const std::function<void()>& on_context_loaded) {
  silence_library_log();
  const std::string native = path.string();
  // c_str() would end the path at an embedded NUL, so such a path is refused before any file is
  // opened.
  if (native.find('\0') != std::string::npos)
    return Error{"model path contains a NUL character"};
  // whisper.cpp asserts on header values it cannot use and allocates by the
  // sizes the header names before it reads any weight: a damaged file must
  // never reach it.
  if (std::string why = check_model_file(path, ModelFileKind::WhisperGgml); !why.empty()) return Error{why};
  whisper_context* context = whisper_init_from_file_with_params_no_state(native.c_str(), asr_context_params());
  if (context == nullptr) return Error{fmt::format("failed to load the Whisper model from {}", native)};
  // The callback runs once the context exists and before the decoding state is made.
  if (on_context_loaded) on_context_loaded();
  whisper_state* state = whisper_init_state(context);
  if (state == nullptr) {
    // No WhisperModel owns the context yet, so it is released here.
    asr_release_model(context);
    return Error{"failed to create the Whisper decoding state"};
  }
  return std::unique_ptr<WhisperModel>(new WhisperModel(context, state));
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string text;
  for (const auto& raw : segments) {
    const std::string decoded = decode_utf8_lossy(raw);
    const std::string_view segment = trim_white_space(decoded);
    if (is_dropped_segment(segment)) continue;
    // Both text and segment are decoded output and not empty here (is_dropped_segment takes the
    // empty segment), which the two code point readers need.
    if (!text.empty() && !joins_without_space(last_code_point(text)) &&
        !joins_without_space(first_code_point(segment)))
      text += ' ';
    text += segment;
  }
  return collapse_repetition(trim_white_space(text));
}

Result<Recognition> run_whisper(WhisperModel& model, std::span<const float> samples, const std::string& language) {
  // With no samples nothing is decoded, and the requested language is reported as given.
  if (samples.empty()) return Recognition{"", language};
  if (language.find('\0') != std::string::npos) return Error{"language code contains a NUL character"};
  const whisper_full_params params = asr_decoding_params(samples.size(), language, whisper_thread_count());
  const int code = whisper_full_with_state(model.context(), model.state(), params, samples.data(),
                                           static_cast<int>(samples.size()));
  if (code != 0) return Error{fmt::format("whisper_full failed with code {}", code)};

  // An empty language text also detects, but only "auto" reports what was
  // detected; an empty one reports itself.
  const bool automatic = language == "auto";
  std::string detected = "auto";
  if (automatic) {
    const int id = asr_detected_language(model.state());
    // A negative id, or no code text for it, leaves "auto", which result_language reads as "en"
    // unless a script rule applies.
    const char* code_text = id >= 0 ? whisper_lang_str(id) : nullptr;
    if (code_text != nullptr) detected = code_text;
  }

  std::string text = join_segments(asr_read_segments(model.state()));
  // A rejected text is reported as empty, with the requested code rather than the detected one.
  if (is_rejected_text(text)) return Recognition{"", language};
  // With "auto", detected "de" and a Cyrillic text, the result says "ru".
  if (automatic) return Recognition{text, result_language(detected, text)};
  return Recognition{std::move(text), language};
}

}  // namespace velmira
