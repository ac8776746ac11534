#pragma once
// An input stream over PulseAudio: one connection, one record stream, one
// callback thread (the connection's main loop).
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_device.hpp"
#include "audio/pulse_connection.hpp"

namespace velmira {

class PulseStream final : public AudioStream {
 public:
  // Opens a corked record stream on the source `source_name` with about
  // 20 ms per block, over a connection of its own. The errors are libpulse's
  // texts, or the connection's text of a stop that ended the opening.
  static Result<AudioStreamPtr> open(std::unique_ptr<PulseConnection> connection, const std::string& source_name,
                                     const StreamConfig& config, DataCallback on_data, ErrorCallback on_error);

  // Disconnects the stream, then stops the main loop (joining its thread).
  ~PulseStream() override;

  // Uncorks: blocks start to flow.
  Status start_stream() override;

  // The stream's connection has failed or been terminated.
  bool server_gone() override;

 private:
  PulseStream() = default;
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, size_t bytes, void* self);
  static void on_success(pa_stream* stream, int success, void* self);
  void deliver(const void* data, size_t bytes);

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool ready_ = false;           // under the loop's lock
  bool error_reported_ = false;  // under the loop's lock
  int last_success_ = 0;         // under the loop's lock
  std::vector<float> f32_block_;
  std::vector<std::int16_t> i16_block_;
};

}  // namespace velmira
