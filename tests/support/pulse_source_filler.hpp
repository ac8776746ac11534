#pragma once
// Holds as many recording streams on one source as the sound server lets a
// source have, so that it refuses every further one: a device that is there
// but will not open (as a busy one). One client connection; the streams stay
// corked and carry no sound.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmira::testing {

class PulseSourceFiller {
 public:
  // Connects to the server of PULSE_SERVER and opens streams on `source`
  // until the server refuses one.
  static Result<std::unique_ptr<PulseSourceFiller>> fill(const std::string& source);
  // Closes the streams and the connection: the source takes streams again.
  ~PulseSourceFiller();
  PulseSourceFiller(const PulseSourceFiller&) = delete;
  PulseSourceFiller& operator=(const PulseSourceFiller&) = delete;

  std::size_t streams() const { return streams_.size(); }

 private:
  PulseSourceFiller() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::vector<pa_stream*> streams_;
};

}  // namespace velmira::testing
