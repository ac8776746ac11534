#pragma once
// The set-up shared by the download tests: a private loopback network (so
// no proxy of the machine takes part), no proxy variables, the test
// certificate trusted, a mirror and a hub server on 127.0.0.1 named by the
// hub settings, a fresh application-data folder and APP_HANDLE set.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process_values.hpp"
#include "isolated_network.hpp"
#include "models/proxy_detection.hpp"
#include "test_files.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace velmira::testing {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = network_isolation_problem(LOCAL_PROXY_PORTS, std::size(LOCAL_PROXY_PORTS));
    if (!problem.empty()) GTEST_SKIP() << problem;
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "APPDATA", "LOCALAPPDATA"})
      ::unsetenv(v);
    trust_test_certificate();
    mirror_ = std::make_unique<HttpsTestServer>();
    hub_ = std::make_unique<HttpsTestServer>();
    ::setenv("VELMIRA_HF_MIRROR", mirror_->base_url().c_str(), 1);
    ::setenv("VELMIRA_HF_ORIGIN", hub_->base_url().c_str(), 1);
    ::setenv("VELMIRA_TRANSLATION_REPO_OWNER", "test-owner", 1);
    ::setenv("VELMIRA_SPEECH_REPO_OWNER", "speech-owner", 1);
    // The relative search folders stay inside the test's folder.
    std::filesystem::create_directories(tmp_.path() / "cwd" / "sub");
    std::filesystem::current_path(tmp_.path() / "cwd" / "sub");
    handle_ = std::make_shared<RecordingAppHandle>();
    handle_->data_dir = tmp_.path() / "roaming";
    APP_HANDLE.set(handle_);
  }
  void TearDown() override { std::filesystem::current_path(std::filesystem::temp_directory_path()); }

  std::filesystem::path download_dir() const { return tmp_.path() / "roaming" / "models"; }

  // Waits (up to a generous bound) until `server` has seen `count` requests for `path`.
  static bool wait_for_requests(HttpsTestServer& server, const std::string& path, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (server.request_count(path) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempFolder tmp_;
  std::unique_ptr<HttpsTestServer> mirror_;
  std::unique_ptr<HttpsTestServer> hub_;
  std::shared_ptr<RecordingAppHandle> handle_;
};

// A body of `size` bytes whose content depends on `seed`.
inline std::string make_body(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 31) % 97);
  return s;
}

// Opens a gate for a held reply; waiting replies go on when it opens.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace velmira::testing
