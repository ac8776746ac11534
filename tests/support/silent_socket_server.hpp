#pragma once
// A unix socket that accepts every connection and never answers: a sound
// server that hangs once a client has connected.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/result.hpp"
#include "platform/wake_signal.hpp"

namespace velmira::testing {

class SilentSocketServer {
 public:
  // Listens on `socket`, replacing a file left there (a killed server's).
  static Result<std::unique_ptr<SilentSocketServer>> listen(const std::filesystem::path& socket);

  // Closes the socket and every accepted connection (their clients then see
  // the connection end) and removes the socket file.
  ~SilentSocketServer();
  SilentSocketServer(const SilentSocketServer&) = delete;
  SilentSocketServer& operator=(const SilentSocketServer&) = delete;

  // Waits until `n` connections have been accepted in all; false past `timeout`.
  bool wait_for_connections(int n, std::chrono::milliseconds timeout);

 private:
  SilentSocketServer() = default;
  void accept_all();

  std::filesystem::path path_;
  int listener_ = -1;
  WakeSignal done_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> connections_;  // under mutex_
  std::thread thread_;
};

}  // namespace velmira::testing
