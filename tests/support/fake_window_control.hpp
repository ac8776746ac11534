#pragma once
// A window for tests of the window commands: records every operation (in
// order, as text) and fails each one with `error` when that is set.
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/window_control.hpp"

namespace velmira::testing {

class FakeWindowControl final : public WindowControl {
 public:
  std::optional<std::string> error;

  Status resize(double width, double height) override { return record(fmt::format("resize {} {}", width, height)); }
  Status set_always_on_top(bool on) override { return record(on ? "always_on_top true" : "always_on_top false"); }
  Status minimize() override { return record("minimize"); }
  Status start_drag() override { return record("start_drag"); }
  Status close() override { return record("close"); }
  Status set_clipboard_text(const std::string& text) override { return record("clipboard " + text); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
  }
  std::thread::id last_thread() {
    std::lock_guard<std::mutex> l(mutex_);
    return thread_;
  }

 private:
  Status record(std::string call) {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back(std::move(call));
    thread_ = std::this_thread::get_id();
    if (error) return Status::failure(*error);
    return ok_status();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::thread::id thread_;
};

}  // namespace velmira::testing
