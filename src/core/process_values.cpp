/*
 * Defines the process-wide values. The guarded ones are allocated with new and bound to
 * references, so no destructor runs at exit; the flag and the counter are plain atomics.
 */
#include "core/process_values.hpp"

namespace velmira {

std::atomic<bool> CAPTURE_RUNNING{false};
Guarded<std::string>& CURRENT_ASR_MODEL = *new Guarded<std::string>();
Guarded<std::optional<std::string>>& ASR_LANGUAGE = *new Guarded<std::optional<std::string>>();
Guarded<std::optional<std::string>>& TARGET_LANGUAGE = *new Guarded<std::optional<std::string>>();
Guarded<std::string>& AUDIO_SOURCE = *new Guarded<std::string>();
Guarded<bool>& PAUSED = *new Guarded<bool>(false);
std::atomic<std::uint64_t> PAUSES_BEGUN{0};
PoisonableMutex& TRANSCRIPT_FILE_LOCK = *new PoisonableMutex();
OnceValue<std::filesystem::path>& TRANSCRIPT_DIR = *new OnceValue<std::filesystem::path>();
OnceValue<AppHandlePtr>& APP_HANDLE = *new OnceValue<AppHandlePtr>();

AppHandlePtr app_handle() {
  // Null until setup_app has set APP_HANDLE.
  const AppHandlePtr* h = APP_HANDLE.get();
  return h ? *h : nullptr;
}

}  // namespace velmira
