#pragma once
// Downloads the page starts (its exports, as blob: links): each goes to the
// user's download folder under a name no other file or pending download has.
#include <webkit2/webkit2.h>

namespace velmira {

// Decides the destination of every download `context` starts; main thread.
void save_downloads_in_download_folder(WebKitWebContext* context);

}  // namespace velmira
