/*
 * Keeps one process-wide latest report behind a mutex and wakes every waiter on the condition
 * variable after each new one. Waiters tell reports apart by the running count or by the reporting
 * pipeline's number. Only the latest report is kept, so a waiter that wakes after two reports sees
 * just the second.
 */
#include "audio/speech_model_report.hpp"

#include <condition_variable>
#include <mutex>

namespace velmira {
namespace {

struct Reports {
  std::mutex lock;
  std::condition_variable changed;
  SpeechModelReport latest;
};

// Each thread starts at 0 until its pipeline sets a number.
thread_local std::uint64_t this_threads_pipeline = 0;

// Never destroyed: recogniser threads may report while the process exits.
Reports& reports() {
  static Reports* r = new Reports();
  return *r;
}

}  // namespace

void set_recogniser_pipeline(std::uint64_t pipeline) { this_threads_pipeline = pipeline; }

std::uint64_t recogniser_pipeline() { return this_threads_pipeline; }

void report_speech_model(std::uint64_t recogniser, SpeechLoadOutcome outcome, std::filesystem::path file,
                         std::string error) {
  Reports& r = reports();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.latest.count += 1;
    r.latest.recogniser = recogniser;
    r.latest.outcome = outcome;
    r.latest.file = std::move(file);
    r.latest.error = std::move(error);
  }
  r.changed.notify_all();
}

SpeechModelReport latest_speech_model_report() {
  Reports& r = reports();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.latest;
}

SpeechModelReport wait_for_speech_model_report(std::uint64_t after, std::chrono::steady_clock::duration timeout) {
  Reports& r = reports();
  std::unique_lock<std::mutex> guard(r.lock);
  // Returns at once when a report beyond `after` is already in; the predicate also guards against
  // spurious wake-ups.
  r.changed.wait_for(guard, timeout, [&] { return r.latest.count > after; });
  return r.latest;
}

SpeechModelReport wait_for_later_recogniser(std::uint64_t recogniser, std::chrono::steady_clock::duration timeout) {
  Reports& r = reports();
  std::unique_lock<std::mutex> guard(r.lock);
  r.changed.wait_for(guard, timeout, [&] { return r.latest.recogniser > recogniser; });
  return r.latest;
}

}  // namespace velmira
