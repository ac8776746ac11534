#pragma once
// One PulseAudio client connection on a threaded main loop of its own, so
// that everything it serves (queries, one stream) runs on its own thread.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "platform/result.hpp"
#include "platform/wake_signal.hpp"

namespace velmira {

class PulseConnection {
 public:
  // How long a connection or one request may take. A server that hangs
  // (stopped, its socket still accepting) would otherwise hold the caller for
  // libpulse's own 30 s per request.
  static constexpr pa_usec_t kDeadlineMicros = 3 * PA_USEC_PER_SEC;

  // The error of every wait that a raised stop signal ended.
  static constexpr const char* kStoppedText = "Stopped";

  // Connects to the server named by the environment (PULSE_SERVER) or the
  // default one; the error is libpulse's text ("Timeout" past the deadline).
  // With `stop` (which must outlive the connection), every wait of the
  // connection, the connecting included, ends at once and fails once the
  // signal is raised.
  static Result<std::unique_ptr<PulseConnection>> connect(const std::string& client_name,
                                                          const WakeSignal* stop = nullptr);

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
  // failed, the deadline passed or the stop signal was raised).
  bool wait(pa_operation* op);

  // With the loop locked: the connection failed, a request went past its
  // deadline (the server no longer answers in time), or the stop signal was
  // raised.
  bool dead() const;
  // With the loop locked: the stop signal was raised.
  bool stopped() const { return stopped_; }

  // A timer on the connection's loop that wakes its waiters once `micros`
  // have passed. Created and destroyed with the loop locked.
  class Deadline {
   public:
    Deadline(PulseConnection& c, pa_usec_t micros);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return passed_; }

   private:
    static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
    PulseConnection& connection_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
  };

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
  static void on_stop(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
  bool stalled_ = false;  // under the loop's lock
  pa_io_event* stop_event_ = nullptr;
  bool stopped_ = false;  // under the loop's lock
};

}  // namespace velmira
