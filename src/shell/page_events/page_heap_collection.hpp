#pragma once
// Runs inside the web process. The engine puts off its timed full collection
// of the script heap while the page has a frame to draw, and the level meter
// draws all the time the program listens: what each event leaves behind was
// then kept until the heap had grown to twice its size, some megabytes an
// hour of listening and about 10 KB a sentence. So the module collects the
// page's heap itself, after every so many events it has handed on.
#include <webkit2/webkit-web-extension.h>

namespace velmira {

// About a minute of the back end's level events (one every 80 ms). A full
// collection of the page's heap takes a few milliseconds.
inline constexpr unsigned EVENTS_PER_HEAP_COLLECTION = 750;

class PageHeapCollection {
 public:
  PageHeapCollection();

  // Counts one event handed to the page in `frame`; every
  // EVENTS_PER_HEAP_COLLECTION of them, collects that page's heap.
  void count_event(WebKitFrame* frame);

 private:
  using Collect = void (*)(JSContextRef);
  Collect collect_;
  unsigned events_ = 0;
};

}  // namespace velmira
