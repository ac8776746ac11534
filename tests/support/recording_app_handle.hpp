#pragma once
// An application handle for tests: records every emitted event, resolves the
// application-data folders to given paths and records what was opened.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"

namespace velmira::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
  std::string text;  // the payload's JSON text as it would reach the page
};

class RecordingAppHandle final : public AppHandle {
 public:
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> local_data_dir;
  // When set, open_with_default_handler fails with this text.
  std::optional<std::string> open_error;
  // When set, emit fails with this text (the event is still recorded).
  std::optional<std::string> emit_error;

  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    return record(event, payload, payload.dump());
  }
  Status emit_text(const std::string& event, const std::string& payload_json) override {
    return record(event, nlohmann::ordered_json::parse(payload_json), payload_json);
  }
  Status record(const std::string& event, const nlohmann::ordered_json& payload, const std::string& text) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      events_.push_back({event, payload, text});
    }
    changed_.notify_all();
    if (emit_error) return Status::failure(*emit_error);
    return ok_status();
  }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }
  std::optional<std::filesystem::path> app_local_data_dir() override { return local_data_dir; }
  Status open_with_default_handler(const std::string& target) override {
    std::lock_guard<std::mutex> l(mutex_);
    opened_.push_back(target);
    if (open_error) return Status::failure(*open_error);
    return ok_status();
  }

  std::vector<EmittedEvent> events() {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  std::vector<EmittedEvent> events_named(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> l(mutex_);
    return opened_;
  }
  // Waits until at least `count` events named `name` were emitted; false on time-out.
  bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_)
        if (e.name == name) ++n;
      return n >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_;
};

}  // namespace velmira::testing
