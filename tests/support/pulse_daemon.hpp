#pragma once
// A PulseAudio daemon of the test's own, in user mode, in a fresh folder
// under the temporary folder. Its default sink is a null sink (whose monitor
// is the loopback); a second null sink feeds a remapped source that is the
// default source (a virtual microphone). Starting one points this process's
// PULSE_SERVER at it. Playing into the sinks goes through paplay.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmira::testing {

struct PulseDaemonOptions {
  // Without the virtual microphone the only source is the sink's monitor.
  bool microphone = true;
};

class PulseDaemon {
 public:
  static constexpr const char* kSpeakers = "velmira_speakers";          // default sink
  static constexpr const char* kSpeakersName = "Velmira-Speakers";       // its description
  static constexpr const char* kMicFeed = "velmira_mic_feed";           // what the microphone hears
  static constexpr const char* kMicrophone = "velmira_mic";             // default source
  static constexpr const char* kMicrophoneName = "Velmira-Microphone";  // its description

  // Starts the daemon and waits until it accepts clients.
  static Result<std::unique_ptr<PulseDaemon>> start(PulseDaemonOptions options = {});

  // Stops the daemon (if still running) and removes its folder.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The server as clients name it ("unix:" + socket path).
  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

  // The socket that clients connect to.
  std::filesystem::path socket() const { return folder_ / "native"; }

  // Ends the daemon at once (SIGKILL), as a crashed server; waits until it is gone.
  void kill_now();
  // Starts a new daemon on the same socket, with the same devices (after
  // kill_now, or ending the running one first), as a sound server that
  // restarts; waits until it accepts clients.
  Status start_again();
  // The same with other devices, as a server whose devices come back one by
  // one.
  Status start_again(PulseDaemonOptions options);
  // Stops (SIGSTOP) and continues (SIGCONT) the daemon: a server that hangs
  // with its socket still accepting connections.
  void freeze();
  void thaw();
  // Removes the virtual microphone, as when a headset is unplugged.
  Status unload_microphone();
  // Adds the virtual microphone (and its feed, when missing) to a daemon
  // that runs without it, and makes it the default source, as a session
  // manager that creates it after the server has started.
  Status load_microphone();
  // How many recording streams clients have open on the server (streams of
  // the server's own modules not counted).
  Result<int> client_recording_streams();

 private:
  PulseDaemon() = default;
  // Runs the daemon of the folder's script and waits until it answers.
  Status launch();
  PulseDaemonOptions options_;
  std::filesystem::path folder_;
  std::string server_;
  pid_t pid_ = -1;
};

// paplay of a sound file into one sink, running until it ends or the player
// is destroyed.
class PulsePlayer {
 public:
  static Result<std::unique_ptr<PulsePlayer>> start(const std::string& sink, const std::filesystem::path& file);
  ~PulsePlayer();
  // Waits until the file has been played; false when paplay failed.
  bool wait();

 private:
  PulsePlayer() = default;
  pid_t pid_ = -1;
};

// Speaks `text` into a WAV file with espeak-ng.
Status speak_to_wav(const std::string& text, const std::filesystem::path& wav);

// Runs a program (found on PATH) to its end; the error names a failed start
// or a non-zero exit.
Status run_program(const std::vector<std::string>& argv);
// The same, answering what the program wrote to standard output.
Result<std::string> program_output(const std::vector<std::string>& argv);

}  // namespace velmira::testing
