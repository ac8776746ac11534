#pragma once
// Test mode (--scripted-backend): page commands are recorded and answered
// from a script instead of reaching the back end. The window commands and
// copy_to_clipboard still run for real unless a script answers them.
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/invocation.hpp"

namespace velmira {

class ScriptedBackend {
 public:
  // The page-command handler; any thread.
  bool handle(Invocation inv);

  // [{"cmd":..,"args":..}, ...] in arrival order; `clear` empties the record.
  Json commands(bool clear);
  // Every later call of `cmd` is answered with `answer` ({"ok":true,"value":..}
  // or {"ok":false,"error":".."}), or, with `hold`, kept pending.
  void script(const std::string& cmd, const Json& answer, bool hold);
  // Answers the oldest held call of `cmd`; an error when none is held.
  Status release(const std::string& cmd, const Json& answer);

 private:
  std::mutex mutex_;
  std::vector<Json> record_;
  std::map<std::string, Json> answers_;
  std::set<std::string> holding_;
  std::map<std::string, std::deque<Invocation>> held_;
};

// {"ok":true,"value":..} or {"ok":false,"error":".."} as an answer.
Answer answer_from_json(const Json& answer);

}  // namespace velmira
