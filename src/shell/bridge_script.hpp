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

// The JavaScript that delivers one event: `payload_json` must be JSON text.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace velmira
