#include "audio/capture.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What one try to open a side came to.
struct OpenedSide {
  AudioStreamPtr stream;
  bool found = false;  // the server answered with the side's device
  std::string error;   // why a device that was found did not open
};

// Opens a stream in the device's own format; null when the format cannot be
// read or used, or the opening fails (`error` then says why). None of these
// write a line.
AudioStreamPtr open_in_device_format(AudioHost& host, const AudioDevice& device, const SideHandlers& side,
                                     CallbackContext ctx, std::string& error) {
  Result<StreamConfig> config = host.audio_device_default_config(device);
  if (!config) {
    error = config.error();
    return nullptr;
  }
  ctx.sample_rate = config->sample_rate;
  ctx.channels = config->channels;
  DataCallback on_data;
  switch (config->format) {
    case SampleFormat::F32: on_data = f32_callback(side.f32, std::move(ctx)); break;
    case SampleFormat::I16: on_data = i16_callback(side.i16, std::move(ctx)); break;
    case SampleFormat::Unsupported: error = "Unsupported sample format"; return nullptr;
  }
  Result<AudioStreamPtr> stream = host.open_input_stream(device, *config, std::move(on_data), on_stream_error);
  if (!stream) {
    error = stream.error();
    return nullptr;
  }
  return std::move(stream).value();
}

// Starts the stream and logs `active_line`; a stream that fails to start is
// released without a line.
void start_or_release(OpenedSide& side, std::string_view active_line) {
  if (!side.stream) return;
  if (Status started = side.stream->start_stream(); !started) {
    side.error = started.error();
    side.stream.reset();
    return;
  }
  log_line(active_line);
}

// `stop`: a try that a stop cut short neither falls back nor says so.
// `quiet`: a try again of a device that refused before writes no more than
// its stream-active line.
OpenedSide open_microphone(AudioHost& host, const CallbackContext& ctx, const WakeSignal* stop, bool quiet) {
  OpenedSide side;
  std::optional<AudioDevice> device = host.default_audio_device(DeviceDirection::Capture);
  if (!device) return side;
  side.found = true;
  Result<std::string> named = host.audio_device_name(*device);
  const std::string name = named ? *named : "Microphone";
  if (!quiet) print_line(fmt::format("[audio] Initializing microphone input device: {}", name));

  const StreamConfig native{1, 16000, SampleFormat::F32};
  Result<AudioStreamPtr> opened =
      host.open_input_stream(*device, native, f32_callback(on_mic_block_16k, ctx), on_stream_error);
  if (opened) {
    side.stream = std::move(opened).value();
  } else if (cut_short(stop)) {
    return side;
  } else {
    if (!quiet)
      print_error_line(fmt::format("[audio] Native 16k mic unsupported ({}), using resampler", opened.error()));
    side.error = opened.error();
    std::string fallback_error;
    side.stream = open_in_device_format(host, *device, kMicHandlers, ctx, fallback_error);
  }
  start_or_release(side, fmt::format("[audio] Microphone stream active ({})", name));
  return side;
}

OpenedSide open_loopback(AudioHost& host, const CallbackContext& ctx) {
  OpenedSide side;
  std::optional<AudioDevice> device = host.default_audio_device(DeviceDirection::Render);
  if (!device) return side;
  side.found = true;
  Result<std::string> named = host.audio_device_name(*device);
  const std::string name = named ? *named : "Speakers";
  side.stream = open_in_device_format(host, *device, kLoopbackHandlers, ctx, side.error);
  start_or_release(side, fmt::format("[audio] Loopback stream active ({})", name));
  return side;
}

// Which sides a capture has or wants.
struct Sides {
  bool mic = false;
  bool loopback = false;
};

// How long a side whose device refuses to open keeps quiet between two
// lines about it.
constexpr auto kRefusalLineEvery = std::chrono::minutes(1);

// One side's record of a device that is there but refuses to open: the
// first refusal is told by the opening's own lines, the further ones in at
// most one line a minute, with their count.
class Refusals {
 public:
  explicit Refusals(const char* side) : side_(side) {}
  bool refused_before() const { return refusing_; }
  void opened() {
    refusing_ = false;
    count_ = 0;
  }
  void refused(const std::string& error, std::chrono::steady_clock::time_point now) {
    ++count_;
    if (!refusing_) {
      refusing_ = true;
      told_at_ = now;
      return;
    }
    if (now - told_at_ < kRefusalLineEvery) return;
    told_at_ = now;
    print_error_line(fmt::format("[audio] {} device still refuses to open ({} tries so far): {}", side_, count_,
                                 error.empty() ? "no stream" : error));
  }

 private:
  const char* side_;
  bool refusing_ = false;
  long long count_ = 0;
  std::chrono::steady_clock::time_point told_at_;
};

// The streams of one opening, with the device layer and the mixer they use.
struct OpenStreams {
  std::shared_ptr<AudioHost> host;
  std::shared_ptr<AudioMixer> mixer;
  AudioStreamPtr mic;
  AudioStreamPtr loopback;
  Sides found;               // the server answered with these sides' devices
  bool unreachable = false;  // no server answered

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
    streams_ = open_streams(nullptr);
    note_wanted();
    // Started before the sound server (a session that starts the program
    // first, or a server that restarts): tried like a lost one.
    if (streams_.unreachable && !streams_.any()) {
      streams_.release();
      log_line("[audio] Sound server not reachable; waiting for it");
      reopen_when_back("[audio] Sound server reachable; capture streams opened");
    }
    int pauses = 0;
    while (CAPTURE_RUNNING.load()) {
      if (streams_.server_gone()) {
        streams_.release();
        retry_host_.reset();
        log_line("[audio] Sound server connection lost; reconnecting");
        reopen_when_back("[audio] Sound server back; capture streams reopened");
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
    retry_host_.reset();
    source_.clear();
    { Sender<AudioChunk> last = std::move(chunks_); }
    app_.reset();
  }

 private:
  // Opens the streams the source asks for with a new device layer. `stop`:
  // see cut_short.
  OpenStreams open_streams(const WakeSignal* stop) {
    OpenStreams s;
    s.host = make_host_(stop);
    s.mixer = std::make_shared<AudioMixer>(chunks_, clock_);
    const bool with_mic = source_ == "mic" || source_ == "auto";
    const bool with_loopback = source_ == "system" || source_ == "auto";
    const CallbackContext ctx{app_, chunks_, s.mixer, 16000, 1, source_ == "auto"};
    if (with_mic) {
      OpenedSide mic = open_microphone(*s.host, ctx, stop, mic_refusals_.refused_before());
      s.found.mic = mic.found;
      s.mic = tried(mic, mic_refusals_, stop);
    }
    if (with_loopback && !cut_short(stop)) {
      OpenedSide loopback = open_loopback(*s.host, ctx);
      s.found.loopback = loopback.found;
      s.loopback = tried(loopback, loopback_refusals_, stop);
    }
    s.unreachable = s.host->server_unreachable();
    // A side without a stream must not hold the other back.
    if (!s.mic) s.mixer->without(MixerSide::Mic);
    if (!s.loopback) s.mixer->without(MixerSide::Loopback);
    return s;
  }

  // Notes how a try of a side ended; its stream, if one opened.
  AudioStreamPtr tried(OpenedSide& side, Refusals& refusals, const WakeSignal* stop) {
    if (side.stream)
      refusals.opened();
    else if (side.found && !cut_short(stop))
      refusals.refused(side.error, clock_.steady_now());
    return std::move(side.stream);
  }

  // A side that has had a stream in this capture, or whose device the
  // server has shown, is wanted (back). One whose device a server that
  // answers does not have (a computer without a microphone) is not looked
  // for again.
  void note_wanted() {
    wanted_.mic = wanted_.mic || streams_.mic || streams_.found.mic;
    wanted_.loopback = wanted_.loopback || streams_.loopback || streams_.found.loopback;
  }
  bool missing_side() const {
    return (wanted_.mic && !streams_.mic) || (wanted_.loopback && !streams_.loopback);
  }

  // While the sound server cannot be reached: opens the streams of the same
  // source again about once a second until a server answers or the capture
  // is stopped, then logs `back_line` with the source.
  // Each try is bounded by the device layer's deadline, and a stop ends it
  // at once.
  void reopen_when_back(std::string_view back_line) {
    int pauses = 0;
    while (pause_(kStopPollInterval)) {
      if (++pauses < kPausesPerTry) continue;
      pauses = 0;
      OpenStreams s = open_streams(&stop_);
      if (s.any() || (!s.unreachable && !cut_short(&stop_))) {
        log_line(fmt::format("{}, source={}", back_line, source_));
        streams_ = std::move(s);
        note_wanted();
        return;
      }
    }
  }

  // A side whose device was missing when the server answered (a session
  // manager makes them one by one), or that refused to open: one try for
  // each missing side through the mixer of the opening. The device layer of
  // these tries is kept while the server answers, so that trying does not
  // cost a new connection each time.
  void open_missing_sides() {
    if (!streams_.mixer) return;
    if (!retry_host_) retry_host_ = make_host_(&stop_);
    AudioHost& host = *retry_host_;
    const CallbackContext ctx{app_, chunks_, streams_.mixer, 16000, 1, source_ == "auto"};
    if (wanted_.mic && !streams_.mic) {
      OpenedSide mic = open_microphone(host, ctx, &stop_, mic_refusals_.refused_before());
      if ((streams_.mic = tried(mic, mic_refusals_, &stop_))) {
        streams_.mixer->with(MixerSide::Mic);
        log_line("[audio] Microphone stream reopened");
      }
    }
    if (wanted_.loopback && !streams_.loopback && !cut_short(&stop_)) {
      OpenedSide loopback = open_loopback(host, ctx);
      if ((streams_.loopback = tried(loopback, loopback_refusals_, &stop_))) {
        streams_.mixer->with(MixerSide::Loopback);
        log_line("[audio] Loopback stream reopened");
      }
    }
    // A layer that lost the server remembers it; the next try makes a new one.
    if (host.server_unreachable()) retry_host_.reset();
  }

  const AudioHostFactory& make_host_;
  const CapturePause& pause_;
  const Clock& clock_;
  const WakeSignal& stop_;
  std::string source_;
  AppHandlePtr app_;
  Sender<AudioChunk> chunks_;
  OpenStreams streams_;
  std::shared_ptr<AudioHost> retry_host_;
  Sides wanted_;
  Refusals mic_refusals_{"Microphone"};
  Refusals loopback_refusals_{"Loopback"};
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
