#pragma once
// The translation-model downloads that translate starts on threads of their
// own, counted so that whoever started them can wait for their end: a thread
// still downloading while the process exits meets destroyed objects.
#include <chrono>

namespace velmira {

// A download's thread is counted from before it is created until its body
// has returned; a thread that could not be created is uncounted again.
void background_download_started();
void background_download_ended();

// Waits until no counted download runs; false when some still run after
// `bound`.
bool wait_for_background_downloads(std::chrono::steady_clock::duration bound);

}  // namespace velmira
