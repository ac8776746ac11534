#include "audio/capture.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "audio/capture_stop.hpp"
#include "audio/mixer.hpp"
#include "audio/mixer_callbacks.hpp"
#include "audio/pulse_host.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"

namespace velmira {
namespace {

// The thread looks at CAPTURE_RUNNING after each pause; a stop ends a pause
// at once.
constexpr auto kStopPollInterval = std::chrono::milliseconds(200);
// While the sound server or one side's device is away, a try about once a
// second.
constexpr int kPausesPerTry = 5;

void on_stream_error(const std::string& error) {
  print_error_line(fmt::format("[audio] Stream callback error: {}", error));
}

// A try to reach the sound server again ends early once the capture is
// stopped; the first opening has no stop signal and always finishes.
bool cut_short(const WakeSignal* stop) { return stop && stop->raised(); }

using F32Handler = void (*)(CallbackContext&, std::span<const float>);
using I16Handler = void (*)(CallbackContext&, std::span<const std::int16_t>);

// The data callbacks of one side in the device's own format.
struct SideHandlers {
  F32Handler f32;
  I16Handler i16;
};
constexpr SideHandlers kMicHandlers{static_cast<F32Handler>(on_mic_block), static_cast<I16Handler>(on_mic_block)};
constexpr SideHandlers kLoopbackHandlers{static_cast<F32Handler>(on_loopback_block),
                                         static_cast<I16Handler>(on_loopback_block)};

// Each stream's callback owns its own copy of the context.
F32BlockCallback f32_callback(F32Handler handler, CallbackContext ctx) {
  return [handler, ctx = std::move(ctx)](std::span<const float> block) mutable { handler(ctx, block); };
}
I16BlockCallback i16_callback(I16Handler handler, CallbackContext ctx) {
  return [handler, ctx = std::move(ctx)](std::span<const std::int16_t> block) mutable { handler(ctx, block); };
}

// Opens a stream in the device's own format; null when the format cannot be
// read or used, or the opening fails. None of these write a line.
AudioStreamPtr open_in_device_format(AudioHost& host, const AudioDevice& device, const SideHandlers& side,
                                     CallbackContext ctx) {
  Result<StreamConfig> config = host.audio_device_default_config(device);
  if (!config) return nullptr;
  ctx.sample_rate = config->sample_rate;
  ctx.channels = config->channels;
  DataCallback on_data;
  switch (config->format) {
    case SampleFormat::F32: on_data = f32_callback(side.f32, std::move(ctx)); break;
    case SampleFormat::I16: on_data = i16_callback(side.i16, std::move(ctx)); break;
    case SampleFormat::Unsupported: return nullptr;
  }
  Result<AudioStreamPtr> stream = host.open_input_stream(device, *config, std::move(on_data), on_stream_error);
  if (!stream) return nullptr;
  return std::move(stream).value();
}

// Starts the stream and logs `active_line`; a stream that fails to start is
// released without a line.
AudioStreamPtr start_or_release(AudioStreamPtr stream, std::string_view active_line) {
  if (!stream || !stream->start_stream()) return nullptr;
  log_line(active_line);
  return stream;
}

// `stop`: a try that a stop cut short neither falls back nor says so.
AudioStreamPtr open_microphone(AudioHost& host, const CallbackContext& ctx, const WakeSignal* stop) {
  std::optional<AudioDevice> device = host.default_audio_device(DeviceDirection::Capture);
  if (!device) return nullptr;
  Result<std::string> named = host.audio_device_name(*device);
  const std::string name = named ? *named : "Microphone";
  print_line(fmt::format("[audio] Initializing microphone input device: {}", name));

  const StreamConfig native{1, 16000, SampleFormat::F32};
  Result<AudioStreamPtr> opened =
      host.open_input_stream(*device, native, f32_callback(on_mic_block_16k, ctx), on_stream_error);
  AudioStreamPtr stream;
  if (opened) {
    stream = std::move(opened).value();
  } else if (cut_short(stop)) {
    return nullptr;
  } else {
    print_error_line(fmt::format("[audio] Native 16k mic unsupported ({}), using resampler", opened.error()));
    stream = open_in_device_format(host, *device, kMicHandlers, ctx);
  }
  return start_or_release(std::move(stream), fmt::format("[audio] Microphone stream active ({})", name));
}

AudioStreamPtr open_loopback(AudioHost& host, const CallbackContext& ctx) {
  std::optional<AudioDevice> device = host.default_audio_device(DeviceDirection::Render);
  if (!device) return nullptr;
  Result<std::string> named = host.audio_device_name(*device);
  const std::string name = named ? *named : "Speakers";
  AudioStreamPtr stream = open_in_device_format(host, *device, kLoopbackHandlers, ctx);
  return start_or_release(std::move(stream), fmt::format("[audio] Loopback stream active ({})", name));
}

// Which sides a capture has or wants.
struct Sides {
  bool mic = false;
  bool loopback = false;
};

// The streams of one opening, with the device layer and the mixer they use.
struct OpenStreams {
  std::shared_ptr<AudioHost> host;
  std::shared_ptr<AudioMixer> mixer;
  AudioStreamPtr mic;
  AudioStreamPtr loopback;

  bool any() const { return mic || loopback; }
  bool server_gone() const { return (mic && mic->server_gone()) || (loopback && loopback->server_gone()); }
  // The streams first: their contexts hold shares of the mixer.
  void release() {
    mic.reset();
    loopback.reset();
    mixer.reset();
    host.reset();
  }
};

// `stop`: see cut_short.
OpenStreams open_streams(const AudioHostFactory& make_host, const WakeSignal* stop, const std::string& source,
                         const AppHandlePtr& app, const Sender<AudioChunk>& chunks, const Clock& clock) {
  OpenStreams s;
  s.host = make_host(stop);
  s.mixer = std::make_shared<AudioMixer>(chunks, clock);
  const bool with_mic = source == "mic" || source == "auto";
  const bool with_loopback = source == "system" || source == "auto";
  const CallbackContext ctx{app, chunks, s.mixer, 16000, 1, source == "auto"};
  if (with_mic) s.mic = open_microphone(*s.host, ctx, stop);
  if (with_loopback && !cut_short(stop)) s.loopback = open_loopback(*s.host, ctx);
  // A side without a stream must not hold the other back.
  if (!s.mic) s.mixer->without(MixerSide::Mic);
  if (!s.loopback) s.mixer->without(MixerSide::Loopback);
  return s;
}

// The real pause: a stop ends it at once.
bool pause_on(const WakeSignal& stop, std::chrono::milliseconds pause) {
  if (!CAPTURE_RUNNING.load()) return false;
  // Raised while the flag is set only when someone set the flag again
  // without a new capture thread: then a plain sleep, never a busy loop.
  if (stop.wait_for(pause) && CAPTURE_RUNNING.load()) std::this_thread::sleep_for(pause);
  return CAPTURE_RUNNING.load();
}

// One capture thread's waiting and retrying.
class CaptureLoop {
 public:
  CaptureLoop(const AudioHostFactory& make_host, const CapturePause& pause, const Clock& clock,
              const WakeSignal& stop, std::string source, AppHandlePtr app, Sender<AudioChunk> chunks)
      : make_host_(make_host), pause_(pause), clock_(clock), stop_(stop), source_(std::move(source)),
        app_(std::move(app)), chunks_(std::move(chunks)) {}

  // Until the stop; the streams are still open when it returns.
  void run() {
    streams_ = open_streams(make_host_, nullptr, source_, app_, chunks_, clock_);
    note_wanted();
    int pauses = 0;
    while (CAPTURE_RUNNING.load()) {
      if (streams_.server_gone()) {
        streams_.release();
        reopen_when_back();
        pauses = 0;
        continue;
      }
      if (!pause_(kStopPollInterval)) break;
      if (missing_side() && ++pauses >= kPausesPerTry) {
        pauses = 0;
        open_missing_sides();
      }
    }
  }

  // The stream contexts hold shares of the mixer and clones of the sender,
  // so the streams go first and this thread's shares last.
  void release() {
    streams_.release();
    source_.clear();
    { Sender<AudioChunk> last = std::move(chunks_); }
    app_.reset();
  }

 private:
  // A side that has had a stream in this capture is wanted back after the
  // sound server returns. One that never opened (a computer without a
  // microphone) is not looked for again.
  void note_wanted() {
    wanted_.mic = wanted_.mic || streams_.mic;
    wanted_.loopback = wanted_.loopback || streams_.loopback;
  }
  bool missing_side() const {
    return (wanted_.mic && !streams_.mic) || (wanted_.loopback && !streams_.loopback);
  }

  // After the sound server has gone: opens the streams of the same source
  // again about once a second until one opens (the server is back) or the
  // capture is stopped. Each try is bounded by the device layer's deadline,
  // and a stop ends it at once.
  void reopen_when_back() {
    log_line("[audio] Sound server connection lost; reconnecting");
    int pauses = 0;
    while (pause_(kStopPollInterval)) {
      if (++pauses < kPausesPerTry) continue;
      pauses = 0;
      OpenStreams s = open_streams(make_host_, &stop_, source_, app_, chunks_, clock_);
      if (s.any()) {
        log_line(fmt::format("[audio] Sound server back; capture streams reopened, source={}", source_));
        streams_ = std::move(s);
        note_wanted();
        return;
      }
    }
  }

  // A server that came back with one side's device before the other's (a
  // session manager makes them one by one): one try for each missing side
  // through the mixer of the side that is open.
  void open_missing_sides() {
    std::shared_ptr<AudioHost> host = make_host_(&stop_);
    const CallbackContext ctx{app_, chunks_, streams_.mixer, 16000, 1, source_ == "auto"};
    if (wanted_.mic && !streams_.mic && (streams_.mic = open_microphone(*host, ctx, &stop_))) {
      streams_.mixer->with(MixerSide::Mic);
      log_line("[audio] Microphone stream reopened");
    }
    if (wanted_.loopback && !streams_.loopback && !cut_short(&stop_) &&
        (streams_.loopback = open_loopback(*host, ctx))) {
      streams_.mixer->with(MixerSide::Loopback);
      log_line("[audio] Loopback stream reopened");
    }
  }

  const AudioHostFactory& make_host_;
  const CapturePause& pause_;
  const Clock& clock_;
  const WakeSignal& stop_;
  std::string source_;
  AppHandlePtr app_;
  Sender<AudioChunk> chunks_;
  OpenStreams streams_;
  Sides wanted_;
};

}  // namespace

std::string current_audio_source() {
  auto guard = AUDIO_SOURCE.lock();
  if (guard.poisoned() || guard->empty()) return "auto";
  return *guard;
}

void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> chunks, const AudioHostFactory& make_host,
                       const CapturePause& pause, const Clock& clock) {
  // Registered before the first look at the flag, so that no stop is missed.
  const CaptureStopSignal stop;
  const CapturePause real_pause = [&stop](std::chrono::milliseconds p) { return pause_on(stop.signal(), p); };
  std::string source = current_audio_source();
  log_line(fmt::format("[audio] Starting capture, source={}", source));
  CaptureLoop loop(make_host, pause ? pause : real_pause, clock, stop.signal(), std::move(source), std::move(app),
                   std::move(chunks));
  loop.run();
  print_line("[audio] Audio capture streams stopped");
  loop.release();
}

void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> chunks, AudioHost& host) {
  // Not owned: every opening uses the caller's host.
  run_audio_capture(std::move(app), std::move(chunks),
                    [&host](const WakeSignal*) { return std::shared_ptr<AudioHost>(&host, [](AudioHost*) {}); });
}

void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> chunks) {
  run_audio_capture(std::move(app), std::move(chunks),
                    [](const WakeSignal* stop) { return std::shared_ptr<AudioHost>(make_pulse_audio_host(stop)); });
}

}  // namespace velmira
