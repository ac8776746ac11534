// The process's resident memory across pipeline restarts with a base-sized
// synthetic Whisper model. Every pipeline loads the model on its own new
// recogniser thread, recognises one utterance that its capture side sends,
// and is then restarted the way the setting commands do it. Printed: the
// resident size once the first pipeline has given its final, every ten
// restarts, after the last one and once everything has stopped.
//
//   restart_memory_bench [--restarts N] [--arena-max N] [--trim-each]
//
// --arena-max calls mallopt(M_ARENA_MAX, N) before anything starts, and
// --trim-each calls malloc_trim(0) after each restart's old recogniser has
// ended: both for comparison with what the build itself does.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipeline.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the finals of every pipeline.
class FinalCounter final : public AppHandle {
 public:
  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    if (event == "transcription" && payload["is_final"].get<bool>()) {
      std::lock_guard<std::mutex> l(mutex_);
      ++finals_;
      changed_.notify_all();
    }
    return ok_status();
  }
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> app_local_data_dir() override { return std::nullopt; }
  Status open_with_default_handler(const std::string&) override { return ok_status(); }

  bool wait_finals(int n) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, 300s, [&] { return finals_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int finals_ = 0;
};

// VmRSS of /proc/self/status, in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

void wait_for_no_pipeline_threads() {
  while (live_pipeline_threads() != 0) std::this_thread::sleep_for(10ms);
}

int run(int argc, char** argv) {
  int restarts = 50;
  bool trim_each = false;
  std::string variant;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--restarts") == 0 && i + 1 < argc) {
      restarts = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--arena-max") == 0 && i + 1 < argc) {
      mallopt(M_ARENA_MAX, std::atoi(argv[++i]));
      variant += std::string(", mallopt(M_ARENA_MAX, ") + argv[i] + ")";
    } else if (std::strcmp(argv[i], "--trim-each") == 0) {
      trim_each = true;
      variant += ", malloc_trim after each restart";
    } else {
      std::fprintf(stderr, "usage: %s [--restarts N] [--arena-max N] [--trim-each]\n", argv[0]);
      return 2;
    }
  }

  const fs::path root = fs::temp_directory_path() / ("velmira-restart-memory-bench-" + std::to_string(::getpid()));
  const fs::path models = root / APP_IDENTIFIER / "models";
  fs::create_directories(models);
  fs::copy_file(VELMIRA_BENCH_MODEL, models / "ggml-base.bin", fs::copy_options::overwrite_existing);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  ::setenv("TMPDIR", root.c_str(), 1);  // the bench's log lines stay out of the user's log
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("VAEL_WHISPER_THREADS", "4", 0);  // unless the caller chose

  PipelineWorkers workers = default_pipeline_workers();
  // The capture side sends one utterance, then waits for the stop as the
  // real one does; requests are taken and dropped (no translation models).
  workers.capture = [](AppHandlePtr, Sender<AudioChunk> chunks) {
    const std::vector<float> samples = testing::utterance(testing::loud(16000));
    for (std::size_t i = 0; i < samples.size(); i += 320)
      chunks.send(AudioChunk(samples.begin() + static_cast<std::ptrdiff_t>(i),
                             samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), i + 320))));
    while (CAPTURE_RUNNING.load()) std::this_thread::sleep_for(20ms);
  };
  workers.dispatcher = [](Receiver<TranslationRequest> requests, AppHandlePtr) {
    while (requests.recv()) {
    }
  };

  auto handle = std::make_shared<FinalCounter>();
  std::printf("resident memory across pipeline restarts, base-sized synthetic model, %s recognition threads%s\n",
              std::getenv("VAEL_WHISPER_THREADS"), variant.c_str());
  if (!start_pipeline(handle, workers) || !handle->wait_finals(1)) {
    std::fprintf(stderr, "the first pipeline gave no final\n");
    return 1;
  }
  const double first = resident_mib();
  std::printf("  after the first start: %.1f MiB\n", first);
  double peak = first;
  for (int i = 1; i <= restarts; ++i) {
    restart_pipeline(handle, workers);
    if (!handle->wait_finals(i + 1)) {
      std::fprintf(stderr, "restart %d gave no final\n", i);
      return 1;
    }
    if (trim_each) malloc_trim(0);
    const double now = resident_mib();
    peak = std::max(peak, now);
    if (i % 10 == 0 || i == restarts)
      std::printf("  after restart %d: %.1f MiB (%+.1f MiB)\n", i, now, now - first);
  }
  stop_pipeline();
  wait_for_no_pipeline_threads();
  const double stopped = resident_mib();
  std::printf("  highest after a restart: %.1f MiB (%+.1f MiB); stopped: %.1f MiB\n", peak, peak - first, stopped);
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace velmira

int main(int argc, char** argv) { return velmira::run(argc, argv); }
