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

// Stops the pipeline and waits (5 s at most) until the workers have ended.
inline void stop_pipeline_and_wait() {
  stop_pipeline();
  for (int i = 0; i < 500 && live_pipeline_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace velmira::testing
