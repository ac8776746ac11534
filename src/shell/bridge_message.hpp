#pragma once
// One call posted by the page through the message bridge, and the checks a
// message must pass before anything runs.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "shell/page_assets.hpp"

namespace velmira {

struct BridgeCall {
  std::int64_t id = 0;
  std::string cmd;  // a page command, or "shell:" + a shell function
  nlohmann::ordered_json args = nlohmann::ordered_json::object();

  bool is_shell_function() const { return cmd.rfind("shell:", 0) == 0; }
  std::string shell_function() const { return cmd.substr(6); }
};

// Parses `message` (the JSON text of what the page posted) and checks it:
// the key must equal `key`, the window's current page `page_uri` must be one
// of the application's own, and the message must come from the main frame.
// A message that fails any check is refused with the reason.
Result<BridgeCall> check_bridge_message(std::string_view message, std::string_view key,
                                        std::string_view page_uri);

// The JSON text of an answer as the bridge script reads it:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string answer_text(const Result<nlohmann::ordered_json>& answer);

}  // namespace velmira
