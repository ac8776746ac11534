/*
 * Fills a PulseAudio source with corked recording streams over one client connection until the
 * server refuses one. fill builds a threaded main loop and a context, then, holding the loop lock,
 * connects and opens streams one by one, sleeping in pa_threaded_mainloop_wait until a state
 * callback signals. On any failure it returns an Error, and the destructor of the half-built
 * object undoes whatever handles are set.
 */
#include "tests/support/pulse_source_filler.hpp"

namespace velmira::testing {
namespace {

// Far above what a server lets one source have.
constexpr int kMostStreams = 4096;

// Callbacks only wake the waiting thread, which then reads the state itself.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }
void on_context(pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }
void on_stream(pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }

}  // namespace

Result<std::unique_ptr<PulseSourceFiller>> PulseSourceFiller::fill(const std::string& source) {
  std::unique_ptr<PulseSourceFiller> f(new PulseSourceFiller());
  f->loop_ = pa_threaded_mainloop_new();
  if (!f->loop_) return Error{"pa_threaded_mainloop_new failed"};
  f->context_ = pa_context_new(pa_threaded_mainloop_get_api(f->loop_), "Velmira test filler");
  if (!f->context_) return Error{"pa_context_new failed"};
  pa_context_set_state_callback(f->context_, on_context, f->loop_);
  if (pa_threaded_mainloop_start(f->loop_) < 0) return Error{"pa_threaded_mainloop_start failed"};
  f->running_ = true;

  pa_threaded_mainloop_lock(f->loop_);
  std::string error;
  if (pa_context_connect(f->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = pa_strerror(pa_context_errno(f->context_));
  } else {
    pa_context_state_t state;
    while ((state = pa_context_get_state(f->context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
      pa_threaded_mainloop_wait(f->loop_);
    if (state != PA_CONTEXT_READY) error = pa_strerror(pa_context_errno(f->context_));
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
  for (int i = 0; error.empty() && i < kMostStreams; ++i) {
    pa_stream* s = pa_stream_new(f->context_, "filler", &spec, nullptr);
    if (!s) {
      error = pa_strerror(pa_context_errno(f->context_));
      break;
    }
    pa_stream_set_state_callback(s, on_stream, f->loop_);
    // Starts as FAILED, so a connect_record that fails at once counts as a refusal.
    pa_stream_state_t state = PA_STREAM_FAILED;
    if (pa_stream_connect_record(s, source.c_str(), nullptr, PA_STREAM_START_CORKED) == 0)
      while ((state = pa_stream_get_state(s)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
        pa_threaded_mainloop_wait(f->loop_);
    // Any stream that does not reach READY ends the filling, whatever the cause; its callback is
    // cleared before it is freed.
    if (state != PA_STREAM_READY) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      break;  // the source is full
    }
    f->streams_.push_back(s);
  }
  // A refusal may come from a dropped connection instead of a full source, so the context's state
  // is checked as well.
  if (error.empty() && !PA_CONTEXT_IS_GOOD(pa_context_get_state(f->context_))) error = "the connection failed";
  if (error.empty() && f->streams_.empty()) error = "the source " + source + " took no stream";
  pa_threaded_mainloop_unlock(f->loop_);
  if (!error.empty()) return Error{error};
  return f;
}

PulseSourceFiller::~PulseSourceFiller() {
  // Only a started loop is locked and stopped; it is unlocked before pa_threaded_mainloop_stop,
  // which must not run under the lock.
  if (running_) pa_threaded_mainloop_lock(loop_);
  for (pa_stream* s : streams_) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (running_) {
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

}  // namespace velmira::testing
