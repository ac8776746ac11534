#include "shell/page_events/page_heap_collection.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace velmira {

PageHeapCollection::PageHeapCollection() {
  // The engine's public call only hints that garbage is there, and the hint
  // waits for the same moment without a frame. Its synchronous collection is
  // exported by the engine's library but left out of its headers, so it is
  // looked up here: an engine without it still runs the module.
  collect_ = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (collect_ == nullptr) {
    std::fprintf(stderr, "[page-events] No synchronous collection in this engine: the page's heap is left to"
                         " its own collector\n");
    collect_ = JSGarbageCollect;
  }
}

void PageHeapCollection::count_event(WebKitFrame* frame) {
  if (++events_ < EVENTS_PER_HEAP_COLLECTION) return;
  events_ = 0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) collect_(context);
}

}  // namespace velmira
