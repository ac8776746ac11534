#pragma once
// The audio device layer the capture thread uses: default devices, their
// friendly names and own formats, and input streams whose data callback runs
// on a thread of the stream's own. A capture device records the microphone;
// a render device records whatever is being played (loopback).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/result.hpp"

namespace velmira {

enum class DeviceDirection { Capture, Render };

enum class SampleFormat { F32, I16, Unsupported };

struct AudioDevice {
  DeviceDirection direction = DeviceDirection::Capture;
  std::string id;  // the layer's own device identifier
};

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// Blocks are interleaved samples, whole frames.
using F32BlockCallback = std::function<void(std::span<const float>)>;
using I16BlockCallback = std::function<void(std::span<const std::int16_t>)>;
using DataCallback = std::variant<F32BlockCallback, I16BlockCallback>;
// Called once when the stream fails for good, with the layer's text; no block
// follows.
using ErrorCallback = std::function<void(const std::string&)>;

// An open input stream. Destroying it stops it and waits for its callback
// thread; its callbacks (and what they hold) are destroyed with it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status start_stream() = 0;
  // True once the stream's connection to the sound server has ended (the
  // server went away), as opposed to the stream alone failing.
  virtual bool server_gone() { return false; }
};
using AudioStreamPtr = std::unique_ptr<AudioStream>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default capture device (microphone) or render device, or none.
  virtual std::optional<AudioDevice> default_audio_device(DeviceDirection direction) = 0;
  // A name for people, such as "Built-in Audio Analog Stereo".
  virtual Result<std::string> audio_device_name(const AudioDevice& device) = 0;
  // The device's own channel count, rate and sample format.
  virtual Result<StreamConfig> audio_device_default_config(const AudioDevice& device) = 0;
  // Opens (without starting) a stream in the given configuration; the
  // callback's sample type must match config.format. On a render device the
  // stream records the device's output.
  virtual Result<AudioStreamPtr> open_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                   DataCallback on_data, ErrorCallback on_error) = 0;
  // True once the layer could not reach the sound server (none answered, or
  // it stopped answering), as opposed to a server that answered without the
  // device asked for.
  virtual bool server_unreachable() { return false; }
};

}  // namespace velmira
