#pragma once
// The process-wide values shared between the commands and the workers.
// They are never destroyed: detached workers may still use them while the
// process exits, so each one is a reference to an object that lives forever.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/guarded.hpp"
#include "platform/once_value.hpp"

namespace velmira {

// Set by start_pipeline, cleared to stop the workers.
extern std::atomic<bool> CAPTURE_RUNNING;
// Current speech-model id; empty reads as "base".
extern Guarded<std::string>& CURRENT_ASR_MODEL;
// Spoken language as the page sent it; unset means automatic detection.
extern Guarded<std::optional<std::string>>& ASR_LANGUAGE;
// Target code (FLORES-200 style); unset reads as "zho_Hans".
extern Guarded<std::optional<std::string>>& TARGET_LANGUAGE;
// "auto", "mic", "system" or whatever the page sent; empty reads as "auto".
extern Guarded<std::string>& AUDIO_SOURCE;
// Written by toggle_pause; while set, the capture hands on silence.
extern Guarded<bool>& PAUSED;
// How many pauses have begun, counted under PAUSED's lock: a pause and its
// resume may both come between two blocks of a capture stream.
extern std::atomic<std::uint64_t> PAUSES_BEGUN;
// Held for the whole of one transcript append; its poisoned mark is ignored.
extern PoisonableMutex& TRANSCRIPT_FILE_LOCK;
// Set once by the setup hook.
extern OnceValue<std::filesystem::path>& TRANSCRIPT_DIR;
extern OnceValue<AppHandlePtr>& APP_HANDLE;

// The handle in APP_HANDLE, or nullptr while unset.
AppHandlePtr app_handle();

}  // namespace velmira
