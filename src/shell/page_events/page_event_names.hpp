#pragma once
// What the shell and its web-process module say to each other, and where the
// module lies. Both sides include this; it depends on nothing.

namespace velmira {

// The message that carries one event to the page: parameters (ss), the
// event's name and its payload as JSON text.
inline constexpr const char* PAGE_EVENT_MESSAGE = "velmira.event";
// The module's word to the shell once it is in a web process.
inline constexpr const char* PAGE_EVENTS_READY_MESSAGE = "velmira.events-ready";
// The folder, beside the executable, that holds the module.
inline constexpr const char* PAGE_EVENTS_MODULE_DIR = "web-extensions";
inline constexpr const char* PAGE_EVENTS_MODULE_FILE = "libvelmira-page-events.so";

}  // namespace velmira
