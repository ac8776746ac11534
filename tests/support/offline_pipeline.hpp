#pragma once
// Keeps a test that runs the real pipeline to its own folder: no sound server,
// no speech model unless the test puts one there, no network (the model hub
// points at a closed port on 127.0.0.1), no previews.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/pipeline.hpp"
#include "core/process_values.hpp"

namespace velmira::testing {

inline void isolate_pipeline(const std::filesystem::path& folder) {
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  setenv("HOME", folder.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + (folder / "no-server").string()).c_str(), 1);
  setenv("VAEL_PREVIEW", "0", 1);
  setenv("VELMIRA_HF_MIRROR", "https://127.0.0.1:1", 1);
  setenv("VELMIRA_HF_ORIGIN", "https://127.0.0.1:1", 1);
}

// Stops the pipeline and waits until its threads have ended; false when they
// have not after a generous bound. A recognition run in progress is finished
// first, which takes seconds on a loaded machine; a test that returned before
// would leave a worker running while the process exits.
inline bool stop_pipeline_and_wait() {
  stop_pipeline();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (live_pipeline_threads() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmira::testing
