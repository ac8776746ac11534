#pragma once
// One running bar per user session. Two would both capture and both append
// to the day's transcript file, under clashing sentence ids. A second start
// hands over to the running one, which comes to the front, and ends.
#include <filesystem>
#include <functional>
#include <string>

namespace velmira {

enum class InstanceLock {
  Taken,          // this process holds it until it ends
  HeldElsewhere,  // another process holds it
  Unavailable,    // it cannot be had (no folder, a link in its place, ...)
};

// Takes an exclusive lock on the file `path` for the rest of the process:
// made with mode 0600 when missing, opened without following a symbolic
// link, never inherited by programs this one starts.
InstanceLock take_instance_lock(const std::filesystem::path& path);

// Registers the application `app_id` as the session's only instance: over
// the session bus, or, where there is none, with a lock in the temporary
// folder (see temp_dir). True when this process is the one to run; it then
// calls `on_second_start` on the main loop whenever the program is started
// again. False when another instance runs: it has been asked to come to
// the front, and this process should end. Main thread, after GTK is
// initialised and after the program's self-restart.
bool claim_single_instance(const std::string& app_id, std::function<void()> on_second_start);

}  // namespace velmira
