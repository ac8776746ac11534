#pragma once
// How slow a model download may be before its attempt is given up: slower
// than 1 KB/s for 30 s (a server that sends its headers and then nothing
// fails within the window instead of holding the download until the time
// limit of the whole exchange).
#include <chrono>

namespace velmira {

struct LowSpeedLimit {
  long bytes_per_second = 1024;
  std::chrono::seconds window{30};
};

// The limit every download attempt and the curl tool apply.
LowSpeedLimit download_low_speed_limit();

// Tests shorten the window so that a stalled server fails in seconds.
void set_download_low_speed_window_for_testing(std::chrono::seconds window);

}  // namespace velmira
