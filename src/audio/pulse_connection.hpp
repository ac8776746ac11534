#pragma once
// One PulseAudio client connection on a threaded main loop of its own, so
// that everything it serves (queries, one stream) runs on its own thread.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "platform/result.hpp"

namespace velmira {

class PulseConnection {
 public:
  // Connects to the server named by the environment (PULSE_SERVER) or the
  // default one; the error is libpulse's text.
  static Result<std::unique_ptr<PulseConnection>> connect(const std::string& client_name);

  // Disconnects, then stops the main loop (which joins its thread): no
  // callback of this connection runs afterwards.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }
  // libpulse's text for the context's last error.
  std::string last_error() const;

  // Waits (with the loop locked) until the operation is no longer running;
  // the operation's callback must call pa_threaded_mainloop_signal(loop(), 0).
  // Consumes `op`. False when `op` is null or was cancelled (the connection
  // failed).
  bool wait(pa_operation* op);

  // Holds the main loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  static void on_context_state(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
};

}  // namespace velmira
