#include "audio/pulse_stream.hpp"

#include <cstring>

namespace velmira {
namespace {

// Unset, the server delivers blocks of about two seconds.
constexpr pa_usec_t kBlockMicros = 20'000;

pa_sample_format_t pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::Unsupported: break;
  }
  return PA_SAMPLE_INVALID;
}

bool callback_matches(const DataCallback& cb, SampleFormat format) {
  return (format == SampleFormat::F32 && std::holds_alternative<F32BlockCallback>(cb)) ||
         (format == SampleFormat::I16 && std::holds_alternative<I16BlockCallback>(cb));
}

}  // namespace

Result<AudioStreamPtr> PulseStream::open(std::unique_ptr<PulseConnection> connection, const std::string& source_name,
                                         const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) {
  if (!callback_matches(on_data, config.format)) return Error{"Unsupported sample format"};
  pa_sample_spec spec{pulse_format(config.format), config.sample_rate, static_cast<uint8_t>(config.channels)};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return Error{"Invalid sample format"};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  std::unique_ptr<PulseStream> self(new PulseStream());
  self->connection_ = std::move(connection);
  self->on_data_ = std::move(on_data);
  self->on_error_ = std::move(on_error);

  PulseConnection& c = *self->connection_;
  PulseConnection::Lock lock(c);
  self->stream_ = pa_stream_new(c.context(), "Capture", &spec, &map);
  if (!self->stream_) return Error{c.last_error()};
  pa_stream_set_state_callback(self->stream_, on_state, self.get());
  pa_stream_set_read_callback(self->stream_, on_read, self.get());

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"...
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kBlockMicros, &spec));  // ...but the block size
  // A device that goes away ends the stream (its error is reported) instead
  // of the server moving it to another source, which might be the monitor of
  // the speakers that the loopback already records.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(self->stream_, source_name.c_str(), &attr, flags) < 0) return Error{c.last_error()};
  PulseConnection::Deadline deadline(c, PulseConnection::kDeadlineMicros);
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(self->stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state) || c.stopped()) return Error{c.last_error()};
    if (deadline.passed()) return Error{pa_strerror(PA_ERR_TIMEOUT)};
    pa_threaded_mainloop_wait(c.loop());
  }
  self->ready_ = true;
  // A failure from here on is the stream's error, reported to on_error.
  return AudioStreamPtr(std::move(self));
}

PulseStream::~PulseStream() {
  if (stream_) {
    PulseConnection::Lock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // Stops the loop and joins its thread before the callbacks go.
  connection_.reset();
}

Status PulseStream::start_stream() {
  PulseConnection& c = *connection_;
  PulseConnection::Lock lock(c);
  last_success_ = 0;
  if (!c.wait(pa_stream_cork(stream_, 0, on_success, this)) || !last_success_) return Status::failure(c.last_error());
  return ok_status();
}

bool PulseStream::server_gone() {
  PulseConnection::Lock lock(*connection_);
  return !PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_->context()));
}

void PulseStream::on_state(pa_stream* stream, void* raw) {
  auto* self = static_cast<PulseStream*>(raw);
  // Failing while being opened is open()'s error, not the stream's.
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->ready_ && !self->error_reported_) {
    self->error_reported_ = true;
    if (self->on_error_) self->on_error_(self->connection_->last_error());
  }
  pa_threaded_mainloop_signal(self->connection_->loop(), 0);
}

void PulseStream::on_success(pa_stream*, int success, void* raw) {
  auto* self = static_cast<PulseStream*>(raw);
  self->last_success_ = success;
  pa_threaded_mainloop_signal(self->connection_->loop(), 0);
}

void PulseStream::on_read(pa_stream* stream, size_t, void* raw) {
  auto* self = static_cast<PulseStream*>(raw);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data) self->deliver(data, bytes);  // no data with a size is a hole: skipped
    pa_stream_drop(stream);
  }
}

void PulseStream::deliver(const void* data, size_t bytes) {
  // Copied out, since the server's memory blocks promise no float alignment.
  if (auto* cb = std::get_if<F32BlockCallback>(&on_data_)) {
    f32_block_.resize(bytes / sizeof(float));
    std::memcpy(f32_block_.data(), data, f32_block_.size() * sizeof(float));
    (*cb)(f32_block_);
  } else if (auto* cb16 = std::get_if<I16BlockCallback>(&on_data_)) {
    i16_block_.resize(bytes / sizeof(std::int16_t));
    std::memcpy(i16_block_.data(), data, i16_block_.size() * sizeof(std::int16_t));
    (*cb16)(i16_block_);
  }
}

}  // namespace velmira
