#pragma once
// The shell's start-up script for the application's own pages: the message
// bridge (every call carries the invocation key), the event bridge, the
// frozen global API object `window.__VELMIRA__` and the drag regions.
#include <string>
#include <string_view>

namespace velmira {

// Name of the script message handler the bridge posts to.
inline constexpr const char* BRIDGE_HANDLER = "velmira";
// The page-side function the shell calls to deliver an event.
inline constexpr const char* EVENT_DELIVERY = "__VELMIRA_DELIVER__";
// The attribute that marks a drag region.
inline constexpr const char* DRAG_REGION_ATTRIBUTE = "data-velmira-drag-region";

// The script text with `key` inside its closure, where page scripts cannot
// read it.
std::string bridge_script(std::string_view key);

// The one function body every event is delivered through while the web
// process has no page event module (page_events/), called with the arguments
// `event` (its name) and `payload` (its payload as JSON text). Its text never
// changes, so the web process keeps no new script for every event.
const std::string& event_delivery_body();

}  // namespace velmira
