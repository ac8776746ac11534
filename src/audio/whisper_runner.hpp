#pragma once
// The recogniser's single entry into whisper.cpp: a loaded model (context
// and decoding state, freed together) and one recognition run over 16 kHz
// mono samples that returns one clean text and its language.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

struct whisper_context;
struct whisper_state;

namespace velmira {

// A whisper.cpp context with one decoding state. Runs on it happen one at a
// time, on the thread that owns it.
class WhisperModel {
 public:
  ~WhisperModel();
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  // Loads the model file with the recogniser's context settings, calls
  // `on_context_loaded` once the context exists, and creates its decoding
  // state. The library's own console output is switched off. A file that
  // fails check_model_file is refused with the check's reason, unread by
  // the library.
  static Result<std::unique_ptr<WhisperModel>> load(const std::filesystem::path& path,
                                                    const std::function<void()>& on_context_loaded = {});

  whisper_context* context() const { return context_; }
  whisper_state* state() const { return state_; }

 private:
  WhisperModel(whisper_context* context, whisper_state* state) : context_(context), state_(state) {}
  whisper_context* context_;
  whisper_state* state_;
};

// The library calls of a run and of a recogniser's end, by their names here.
// Segment texts of the state's last run, in order (missing texts skipped).
std::vector<std::string> asr_read_segments(whisper_state* state);
// The language id the state's last automatic run detected; negative for none.
int asr_detected_language(whisper_state* state);
void asr_release_state(whisper_state* state);
void asr_release_model(whisper_context* context);

struct Recognition {
  std::string text;      // may be empty: nothing usable was recognised
  std::string language;  // Whisper code, "auto", or the forced language text
};

// One run over `samples` in `language` ("auto" or empty detects; only an
// "auto" run reports the detected language, refined by the text's script).
// Otherwise, and for an empty or rejected text, the result carries
// `language` unchanged. No samples: the empty text. A failed run is an
// error value.
Result<Recognition> run_whisper(WhisperModel& model, std::span<const float> samples, const std::string& language);

// Joins the segment texts of a run: each decoded as UTF-8 (invalid
// sequences become U+FFFD), trimmed and screened by the segment filter; a
// space between two kept pieces unless either side is CJK, kana or Hangul.
// The result is trimmed and its repetitions collapsed.
std::string join_segments(const std::vector<std::string>& segments);

}  // namespace velmira
