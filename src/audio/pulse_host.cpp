#include "audio/pulse_host.hpp"

#include <optional>
#include <string>

#include "audio/pulse_connection.hpp"
#include "audio/pulse_stream.hpp"

namespace velmira {
namespace {

// What one device query needs to know about a source or a sink.
struct DeviceInfo {
  std::string description;
  pa_sample_spec spec{};
  std::string monitor_source;           // sinks only
  bool is_monitor = false;              // sources only
};

struct Query {
  pa_threaded_mainloop* loop;
  std::optional<DeviceInfo> info;
  std::string default_source;
  std::string default_sink;
};

void on_server_info(pa_context*, const pa_server_info* i, void* raw) {
  auto* q = static_cast<Query*>(raw);
  if (i) {
    q->default_source = i->default_source_name ? i->default_source_name : "";
    q->default_sink = i->default_sink_name ? i->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* i, int eol, void* raw) {
  auto* q = static_cast<Query*>(raw);
  if (i && eol == 0) {
    q->info = DeviceInfo{i->description ? i->description : "", i->sample_spec, "",
                         i->monitor_of_sink != PA_INVALID_INDEX};
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* raw) {
  auto* q = static_cast<Query*>(raw);
  if (i && eol == 0) {
    q->info = DeviceInfo{i->description ? i->description : "", i->sample_spec,
                         i->monitor_source_name ? i->monitor_source_name : "", false};
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

// The server converts any format for its clients; 16-bit and float are the
// two the capture callbacks take, so other real formats are read as float.
SampleFormat device_format(pa_sample_format_t format) {
  if (format == PA_SAMPLE_S16NE) return SampleFormat::I16;
  if (format == PA_SAMPLE_INVALID || format < 0 || format >= PA_SAMPLE_MAX) return SampleFormat::Unsupported;
  return SampleFormat::F32;
}

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(const WakeSignal* stop) : stop_(stop) {}

  std::optional<AudioDevice> default_audio_device(DeviceDirection direction) override {
    PulseConnection* c = queries();
    if (!c) return std::nullopt;
    Query q{c->loop(), {}, {}, {}};
    bool answered = false;
    {
      PulseConnection::Lock lock(*c);
      answered = c->wait(pa_context_get_server_info(c->context(), on_server_info, &q));
    }
    if (!answered) {
      forget_if_dead();
      return std::nullopt;
    }
    AudioDevice device{direction, direction == DeviceDirection::Capture ? q.default_source : q.default_sink};
    if (device.id.empty()) return std::nullopt;
    if (direction == DeviceDirection::Capture) {
      Result<DeviceInfo> info = device_info(device);
      if (!info || info->is_monitor) return std::nullopt;
    }
    return device;
  }

  Result<std::string> audio_device_name(const AudioDevice& device) override {
    Result<DeviceInfo> info = device_info(device);
    if (!info) return Error{info.error()};
    if (info->description.empty()) return Error{"The device has no description"};
    return info->description;
  }

  Result<StreamConfig> audio_device_default_config(const AudioDevice& device) override {
    Result<DeviceInfo> info = device_info(device);
    if (!info) return Error{info.error()};
    return StreamConfig{info->spec.channels, info->spec.rate, device_format(info->spec.format)};
  }

  Result<AudioStreamPtr> open_input_stream(const AudioDevice& device, const StreamConfig& config,
                                           DataCallback on_data, ErrorCallback on_error) override {
    std::string source = device.id;
    if (device.direction == DeviceDirection::Render) {
      Result<DeviceInfo> info = device_info(device);
      if (!info) return Error{info.error()};
      source = info->monitor_source;
    }
    Result<std::unique_ptr<PulseConnection>> c = connect("Velmira capture");
    if (!c) return Error{c.error()};
    return PulseStream::open(std::move(c).value(), source, config, std::move(on_data), std::move(on_error));
  }

  bool server_unreachable() override { return !connect_error_.empty(); }

 private:
  // A failed connection is remembered: one host serves one capture thread,
  // and a server that did not answer in time would only make every later
  // part of it wait for the deadline again.
  Result<std::unique_ptr<PulseConnection>> connect(const std::string& client_name) {
    if (!connect_error_.empty()) return Error{connect_error_};
    Result<std::unique_ptr<PulseConnection>> c = PulseConnection::connect(client_name, stop_);
    if (!c) connect_error_ = c.error();
    return c;
  }

  // The connection for device queries, made on first use.
  PulseConnection* queries() {
    if (!connection_) {
      Result<std::unique_ptr<PulseConnection>> c = connect("Velmira devices");
      if (!c) return nullptr;
      connection_ = std::move(c).value();
    }
    return connection_.get();
  }

  // After a query that failed: a connection that failed or went past a
  // deadline is dropped and counts as a failed connection from now on.
  void forget_if_dead() {
    if (!connection_) return;
    {
      PulseConnection::Lock lock(*connection_);
      if (!connection_->dead()) return;
      connect_error_ = connection_->last_error();
    }
    connection_.reset();
  }

  Result<DeviceInfo> device_info(const AudioDevice& device) {
    PulseConnection* c = queries();
    if (!c) return Error{connect_error_};
    Query q{c->loop(), {}, {}, {}};
    std::string error;
    {
      PulseConnection::Lock lock(*c);
      pa_operation* op = device.direction == DeviceDirection::Capture
                             ? pa_context_get_source_info_by_name(c->context(), device.id.c_str(), on_source_info, &q)
                             : pa_context_get_sink_info_by_name(c->context(), device.id.c_str(), on_sink_info, &q);
      if (c->wait(op) && q.info) return *q.info;
      error = c->last_error();
    }
    forget_if_dead();
    return Error{error};
  }

  const WakeSignal* stop_;
  std::unique_ptr<PulseConnection> connection_;
  std::string connect_error_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host(const WakeSignal* stop) { return std::make_unique<PulseHost>(stop); }

}  // namespace velmira
