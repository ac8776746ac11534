#include "core/process_values.hpp"

namespace velmira {

std::atomic<bool> CAPTURE_RUNNING{false};
Guarded<std::string> CURRENT_ASR_MODEL;
Guarded<std::optional<std::string>> ASR_LANGUAGE;
Guarded<std::optional<std::string>> TARGET_LANGUAGE;
Guarded<std::string> AUDIO_SOURCE;
Guarded<bool> PAUSED{false};
PoisonableMutex TRANSCRIPT_FILE_LOCK;
OnceValue<std::filesystem::path> TRANSCRIPT_DIR;
OnceValue<AppHandlePtr> APP_HANDLE;

AppHandlePtr app_handle() {
  const AppHandlePtr* h = APP_HANDLE.get();
  return h ? *h : nullptr;
}

}  // namespace velmira
