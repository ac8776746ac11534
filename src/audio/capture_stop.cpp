/*
 * Keeps a process-wide list of the wake signals of live CaptureStopSignal objects: each adds its
 * own when constructed and removes it when destroyed, and raise_capture_stop_signals raises every
 * listed one, all under one mutex, so a signal is not raised once its owner has left the list.
 */
#include "audio/capture_stop.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmira {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<WakeSignal*> signals;
};

// Never destroyed: detached capture threads may still be leaving while the
// process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

CaptureStopSignal::CaptureStopSignal() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.signals.push_back(&signal_);
}

CaptureStopSignal::~CaptureStopSignal() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.signals.erase(std::remove(r.signals.begin(), r.signals.end(), &signal_), r.signals.end());
}

void raise_capture_stop_signals() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (WakeSignal* s : r.signals) s->raise();
}

}  // namespace velmira
