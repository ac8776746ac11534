#pragma once
// The audio device layer over PulseAudio (or PipeWire's pulse server). The
// microphone is the server's default source, unless that is only the monitor
// of an output (PulseAudio picks one when no real source exists), which
// counts as no microphone. The render device is the default sink; its
// loopback is the sink's monitor source. Each stream gets a connection and a
// callback thread of its own.
#include <memory>

#include "audio/audio_device.hpp"

namespace velmira {

// Without a reachable server there is no default device.
std::unique_ptr<AudioHost> make_pulse_audio_host();

}  // namespace velmira
