#pragma once
// The capture thread's body: opens the streams that AUDIO_SOURCE asks for,
// keeps them while CAPTURE_RUNNING is set and releases them once it is clear.
// The capture thread itself touches no sample: the stream callbacks do.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/audio_device.hpp"
#include "core/shared_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/wake_signal.hpp"

namespace velmira {

// A copy of AUDIO_SOURCE exactly as stored; "auto" when it is empty or its
// lock is poisoned.
std::string current_audio_source();

// Makes the device layer for one opening of the streams. `stop` is null for
// the first opening, which a stop does not cut short (it finishes, and the
// streams are released right after). For a try to reach the sound server
// again it is the capture thread's stop signal: once it is raised, the
// layer's waits for the server end at once and fail.
using AudioHostFactory = std::function<std::shared_ptr<AudioHost>(const WakeSignal* stop)>;

// How the capture thread passes the time between two looks at
// CAPTURE_RUNNING: waits `pause` (less once a stop has come) and answers
// whether the flag is still set. The real one wakes at once at a stop.
using CapturePause = std::function<bool(std::chrono::milliseconds pause)>;

// Body of "audio-recording-thread". Reads the source once:
//   "mic"    the default microphone, straight into the chunk channel;
//   "system" the loopback of the default output device, straight in;
//   "auto"   both (the loopback also without a microphone), through one mixer;
//   anything else (compared byte for byte) opens nothing.
// A part that cannot open leaves that source silent; the thread still waits
// for the stop. Looks at CAPTURE_RUNNING every 200 ms, then writes
// "[audio] Audio capture streams stopped" and releases the microphone stream,
// the loopback stream, the mixer, the sender and the handle, in that order;
// afterwards no callback of this capture runs.
// When the connection to the sound server ends (it was restarted or
// crashed), the thread logs one line, releases the streams and, about once a
// second, opens those of the same source again with a new device layer from
// `make_host` until a server answers; then it logs one line more. A capture
// that starts while no server answers (one that starts later, or restarts)
// does the same with lines of its own. A side that had a stream, or whose
// device the server has shown, but has none now (its device appears later,
// or refuses to open) is tried again about once a second through one kept
// device layer, with one line when it opens; a device that keeps refusing
// is told of once at first, then in at most one line a minute with the
// count of tries. A side whose device a server that answers does not have
// is not looked for. A stop ends the waiting and any try at once. `pause`
// defaults to the real one; `clock` is the one the mixer places the sides by
// and the refusals' lines are timed by.
void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> chunks, const AudioHostFactory& make_host,
                       const CapturePause& pause = {}, const Clock& clock = real_clock());

// The same, every opening with `host`.
void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> chunks, AudioHost& host);

// The same over the PulseAudio device layer.
void run_audio_capture(AppHandlePtr app, Sender<AudioChunk> chunks);

}  // namespace velmira
