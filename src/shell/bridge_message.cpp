/*
 * Turns what the page posted into a BridgeCall after checking, in order, that it is a JSON object,
 * that it carries the invocation key, that the window shows one of the application's own pages,
 * that it comes from the top frame, and that it names a command. The first failed check decides
 * the refusal text. answer_text wraps a command's outcome in the envelope the page script parses.
 */
#include "shell/bridge_message.hpp"

#include "shell/page_assets.hpp"

namespace velmira {
namespace {

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each byte difference is ORed in, so diff stays zero only when every byte matches; "ab" against
  // "ac" leaves 'b' ^ 'c' = 1.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<BridgeCall> check_bridge_message(std::string_view message, std::string_view key,
                                        std::string_view page_uri) {
  using Json = nlohmann::ordered_json;
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json m = Json::parse(message, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return Error{"refused: the message is not a JSON object"};
  auto k = m.find("key");
  // An empty expected key refuses every message, whatever key the message carries.
  if (k == m.end() || !k->is_string() || key.empty() || !same_key(k->get_ref<const std::string&>(), key))
    return Error{"refused: the invocation key is missing or wrong"};
  if (!is_own_page(page_uri)) return Error{"refused: the page is not one of the application's own"};
  auto top = m.find("top");
  // Only the JSON boolean true passes; "true" as a string or 1 does not.
  if (top == m.end() || *top != true) return Error{"refused: the message does not come from the window's page"};
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return Error{"refused: the message names no command"};
  BridgeCall call;
  call.cmd = cmd->get<std::string>();
  if (auto id = m.find("id"); id != m.end() && id->is_number_integer()) call.id = id->get<std::int64_t>();
  // An absent or null args keeps the default empty object; an array or scalar is refused.
  if (auto args = m.find("args"); args != m.end() && !args->is_null()) {
    if (!args->is_object()) return Error{"refused: the arguments of " + call.cmd + " are not an object"};
    call.args = *args;
  }
  return call;
}

std::string answer_text(const Result<nlohmann::ordered_json>& answer) {
  nlohmann::ordered_json out;
  if (answer.ok()) {
    out["ok"] = true;
    out["value"] = answer.value();
  } else {
    out["ok"] = false;
    out["error"] = answer.error();
  }
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmira
