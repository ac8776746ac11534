#pragma once
// What the latest recogniser made of its speech model, for whoever switched
// models and must know whether the new one is in use. Every recogniser
// reports once, when its load has been decided.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmira {

enum class SpeechLoadOutcome {
  None,     // no recogniser has reported yet
  Loaded,   // `file` is loaded and in use
  Failed,   // no model loaded: `error` says why
  NotTried  // the recogniser ended (capture stopped) before it loaded anything
};

struct SpeechModelReport {
  std::uint64_t count = 0;       // reports so far, this one included
  std::uint64_t recogniser = 0;  // the pipeline whose recogniser reported (0: none)
  SpeechLoadOutcome outcome = SpeechLoadOutcome::None;
  std::filesystem::path file;
  std::string error;
};

// The pipeline whose recogniser runs on this thread: the pipeline sets its
// number before the recogniser's body runs; 0 on any other thread.
void set_recogniser_pipeline(std::uint64_t pipeline);
std::uint64_t recogniser_pipeline();

// The report of the recogniser of pipeline `recogniser`.
void report_speech_model(std::uint64_t recogniser, SpeechLoadOutcome outcome, std::filesystem::path file,
                         std::string error);

SpeechModelReport latest_speech_model_report();

// The first report after the `after`-th one, or the latest (count still
// `after`) when none came within `timeout`.
SpeechModelReport wait_for_speech_model_report(std::uint64_t after, std::chrono::steady_clock::duration timeout);

// The report of the recogniser of a pipeline numbered above `recogniser` (one
// started later), or the latest when none came within `timeout`.
SpeechModelReport wait_for_later_recogniser(std::uint64_t recogniser, std::chrono::steady_clock::duration timeout);

}  // namespace velmira
