#pragma once
// Calls a page command as the shell would and waits for its one answer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "commands/command_table.hpp"

namespace velmira::testing {

struct CallResult {
  bool handled = false;
  std::optional<Answer> answer;  // empty when not handled or no answer came
  int answers = 0;               // how many times the responder was called
};

inline CallResult call_command(const std::string& name, Json args, AppHandlePtr handle,
                               std::shared_ptr<WindowControl> window = nullptr,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.handle = std::move(handle);
  inv.window = std::move(window);
  inv.respond = [promise, count](Answer a) {
    if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
  };
  CallResult r;
  auto future = promise->get_future();
  r.handled = dispatch_command(std::move(inv));
  if (r.handled && future.wait_for(timeout) == std::future_status::ready) r.answer = future.get();
  r.answers = count->load();
  return r;
}

}  // namespace velmira::testing
