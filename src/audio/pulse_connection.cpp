/*
 * Runs one PulseAudio client on its own threaded main loop and bounds every wait on it. A Deadline
 * timer, the context's state callback and an optional stop descriptor all signal the loop, so a
 * waiter holding the loop's lock wakes up and checks its condition again. A stop or a request past
 * its deadline is remembered in stopped_ or stalled_, which dead() and last_error() read.
 */
#include "audio/pulse_connection.hpp"

namespace velmira {

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(const std::string& client_name,
                                                                  const WakeSignal* stop) {
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  // Each early return destroys c, and its destructor frees only what was created before the
  // failure.
  if (!c->loop_) return Error{"pa_threaded_mainloop_new failed"};
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
  if (!c->context_) return Error{"pa_context_new failed"};
  pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
  if (pa_threaded_mainloop_start(c->loop_) < 0) return Error{"pa_threaded_mainloop_start failed"};
  c->loop_running_ = true;

  // Declared after c, so on any return the deadline is freed first with the loop still locked, and
  // the lock is released before c's destructor locks the loop again.
  Lock lock(*c);
  if (stop && stop->fd() >= 0) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(c->loop_);
    c->stop_event_ = api->io_new(api, stop->fd(), PA_IO_EVENT_INPUT, on_stop, c.get());
  }
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return Error{c->last_error()};
  Deadline deadline(*c, kDeadlineMicros);
  for (;;) {
    pa_context_state_t state = pa_context_get_state(c->context_);
    if (state == PA_CONTEXT_READY) break;
    // stopped_ is checked on every wakeup, so a raised stop ends the connecting even while the
    // context still reports a good state.
    if (!PA_CONTEXT_IS_GOOD(state) || c->stopped_) return Error{c->last_error()};
    if (deadline.passed()) return Error{pa_strerror(PA_ERR_TIMEOUT)};
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

PulseConnection::Deadline::Deadline(PulseConnection& c, pa_usec_t micros) : connection_(c) {
  event_ = pa_context_rttime_new(c.context_, pa_rtclock_now() + micros, on_time, this);
}

PulseConnection::Deadline::~Deadline() {
  if (event_) pa_threaded_mainloop_get_api(connection_.loop_)->time_free(event_);
}

void PulseConnection::Deadline::on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* raw) {
  auto* self = static_cast<Deadline*>(raw);
  self->passed_ = true;
  pa_threaded_mainloop_signal(self->connection_.loop_, 0);
}

PulseConnection::~PulseConnection() {
  if (context_) {
    // The lock is taken only when the loop's thread was started. Clearing the state callback
    // before the disconnect means on_context_state is not called for the state changes that
    // follow.
    if (loop_running_) pa_threaded_mainloop_lock(loop_);
    if (stop_event_) pa_threaded_mainloop_get_api(loop_)->io_free(stop_event_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (loop_running_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_) {
    if (loop_running_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string PulseConnection::last_error() const {
  if (stopped_) return kStoppedText;
  // A request that ran past its deadline on a context still in a good state gets libpulse's
  // timeout text instead of the context's errno.
  if (stalled_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return pa_strerror(PA_ERR_TIMEOUT);
  return pa_strerror(pa_context_errno(context_));
}

bool PulseConnection::dead() const {
  return stalled_ || stopped_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

bool PulseConnection::wait(pa_operation* op) {
  if (!op) return false;
  Deadline deadline(*this, kDeadlineMicros);
  pa_operation_state_t state;
  while ((state = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) {
    // A connection that failed cancels its operations without calling them
    // back; its state callback still wakes us.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    // Read once, so that the same value decides both whether to stop waiting and whether the
    // connection is marked stalled.
    const bool late = deadline.passed();
    if (late || stopped_) {
      if (late) stalled_ = true;
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  // Read again after the loop, so an operation that was cancelled or left unfinished returns false
  // and only a finished one returns true.
  state = pa_operation_get_state(op);
  pa_operation_unref(op);
  return state == PA_OPERATION_DONE;
}

// On the loop's thread, with the loop locked. The descriptor stays readable,
// so the event is switched off after its first call.
void PulseConnection::on_stop(pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t, void* raw) {
  auto* self = static_cast<PulseConnection*>(raw);
  self->stopped_ = true;
  api->io_enable(event, PA_IO_EVENT_NULL);
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseConnection::on_context_state(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace velmira
