#pragma once
// The audio device layer over PulseAudio (or PipeWire's pulse server). The
// microphone is the server's default source, unless that is only the monitor
// of an output (PulseAudio picks one when no real source exists), which
// counts as no microphone. The render device is the default sink; its
// loopback is the sink's monitor source. Each stream gets a connection and a
// callback thread of its own.
#include <memory>

#include "audio/audio_device.hpp"
#include "platform/wake_signal.hpp"

namespace velmira {

// Without a reachable server there is no default device. With `stop` (which
// must outlive the host and its streams), a raised signal ends every wait
// for the server at once: the query or opening fails, and so does every one
// after it.
std::unique_ptr<AudioHost> make_pulse_audio_host(const WakeSignal* stop = nullptr);

}  // namespace velmira
