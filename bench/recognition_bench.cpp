// Figures of the recogniser with a base-sized model, run with the program's
// own start-up settings (the speech back end's set-up, the below-normal
// priority, the thread count) and fed in real time (20 ms blocks): the time
// from the last sample of an utterance's sound to its final "transcription"
// event (which includes the 0.4 s of closing silence the segmenter waits
// for), timed from once the model has loaded, first on the machine as it is
// ("idle"), then beside two busy loops per logical processor at normal
// priority, which the bench starts and ends itself ("loaded"); and the
// recogniser's CPU time while the input is silent, before the load starts.
// Each run is a process of its own, since the OpenMP runtime reads its wait
// setting when it is loaded: the program's own short spin, passive waiting
// and the runtime's default spin, one run each, in turn (`--rounds N` runs
// them N times over), and a table of the medians at the end.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "audio/recogniser.hpp"
#include "audio/speech_backend.hpp"
#include "audio/whisper_settings.hpp"
#include "core/process_values.hpp"
#include "platform/folders.hpp"
#include "platform/priority.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = 320;
constexpr int kUtterances = 7;
// A run of one setting, in a process of its own, and the line it ends with.
constexpr const char* kOneRun = "--one-run";
constexpr const char* kResultTag = "[result]";

// Notes when each final arrives.
class TimingHandle final : public AppHandle {
 public:
  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    if (event == "transcription" && payload["is_final"].get<bool>()) {
      std::lock_guard<std::mutex> l(mutex_);
      finals_.push_back(Clock::now());
      changed_.notify_all();
    }
    return ok_status();
  }
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> app_local_data_dir() override { return std::nullopt; }
  Status open_with_default_handler(const std::string&) override { return ok_status(); }

  Clock::time_point wait_final(std::size_t n) {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [&] { return finals_.size() >= n; });
    return finals_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> finals_;
};

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Sends `samples` in 20 ms blocks at the pace of real time; returns when the
// last block went out.
Clock::time_point play(Sender<AudioChunk>& tx, const std::vector<float>& samples, Clock::time_point& next) {
  for (std::size_t i = 0; i < samples.size(); i += kBlock) {
    std::this_thread::sleep_until(next);
    const auto end = std::min(samples.size(), i + kBlock);
    tx.send(AudioChunk(samples.begin() + static_cast<std::ptrdiff_t>(i), samples.begin() + static_cast<std::ptrdiff_t>(end)));
    next += 20ms;
  }
  return Clock::now();
}

bool log_holds(const fs::path& file, const std::string& line) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(line) != std::string::npos;
}

// Busy loops in child processes, forked at the caller's priority and held
// on a pipe until start(); each dies with the bench, however it ends.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) < 0) {
        }
        for (;;) __asm__ volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(fds[0]);
    go_ = fds[1];
  }
  ~BusyLoops() { stop(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t count() const { return pids_.size(); }
  void start() {
    if (go_ >= 0) ::close(go_);  // end of file lets every loop go
    go_ = -1;
  }
  void stop() {
    start();
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
  int go_ = -1;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " / " + five;
}

// Plays kUtterances utterances (0.5 s of silence, 1 s of sound, 1 s of
// silence) and returns, for each, the time from its last sound to its final.
std::vector<double> utterance_latencies(TimingHandle& handle, Sender<AudioChunk>& tx, std::size_t finals_before) {
  std::vector<double> latencies;
  for (std::size_t i = 1; i <= static_cast<std::size_t>(kUtterances); ++i) {
    auto next = Clock::now();  // real time again, however long the last final took
    const auto last_sound = play(tx, testing::concat({testing::silence(8000), testing::loud(16000)}), next);
    std::thread pause([&] { play(tx, testing::silence(16000), next); });
    const auto final_at = handle.wait_final(finals_before + i);
    pause.join();
    latencies.push_back(std::chrono::duration<double, std::milli>(final_at - last_sound).count());
  }
  return latencies;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_phase(const char* name, const std::vector<double>& latencies, const std::string& load) {
  std::printf("%s (load average before: %s)\n", name, load.c_str());
  for (std::size_t i = 0; i < latencies.size(); ++i)
    std::printf("  last sound -> final event, utterance %zu: %.0f ms\n", i + 1, latencies[i]);
  std::printf("  median %.0f ms, best %.0f ms (each includes the 400 ms of closing silence)\n", median_of(latencies),
              *std::min_element(latencies.begin(), latencies.end()));
}

int run(char** argv) {
  // The program's own start-up, in its order: the speech back end before
  // any thread (which may start the bench again), the priority before the
  // back end's threads. The busy loops are forked in between, so that they
  // keep the normal priority.
  set_speech_thread_waiting(argv);
  // As the runtime read it; the back end's set-up adds a block time of its
  // own where none is set.
  std::string wait_setting;
  for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"}) {
    const char* v = std::getenv(name);
    wait_setting += std::string(wait_setting.empty() ? "" : " ") + name + "=" + (v ? v : "(unset)");
  }
  prepare_speech_backend();
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const int loop_nice = getpriority(PRIO_PROCESS, 0);
  BusyLoops busy(2 * processors);
  const std::size_t loop_count = busy.count();
  set_below_normal_priority();

  const fs::path root = fs::temp_directory_path() / ("velmira-recognition-bench-" + std::to_string(::getpid()));
  const fs::path models = root / APP_IDENTIFIER / "models";
  fs::create_directories(models);
  fs::copy_file(VELMIRA_BENCH_MODEL, models / "ggml-base.bin", fs::copy_options::overwrite_existing);
  ::setenv("APPDATA", root.c_str(), 1);
  // The log of this run, kept out of the user's own: the bench reads it to
  // see when the model has loaded.
  const fs::path runtime = root / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const fs::path log_file = runtime / "velmira.log";

  auto handle = std::make_shared<TimingHandle>();
  auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
  auto [request_tx, request_rx] = make_channel<TranslationRequest>();
  CAPTURE_RUNNING.store(true);
  std::thread worker([rx = std::move(chunk_rx), tx = std::move(request_tx), handle]() mutable {
    run_recogniser(std::move(rx), std::move(tx), handle);
  });

  // Silence in real time until the worker's loop has started, as capture
  // would feed it; timing starts after that and a settling second.
  const auto load_start = Clock::now();
  auto next = load_start;
  while (!log_holds(log_file, "[asr] worker loop started")) {
    if (Clock::now() - load_start > 300s) {
      std::fprintf(stderr, "the model did not load within 300 s (log: %s)\n", log_file.c_str());
      CAPTURE_RUNNING.store(false);
      worker.join();
      fs::remove_all(root);
      return 1;
    }
    play(chunk_tx, testing::silence(1600), next);
  }
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
  play(chunk_tx, testing::silence(16000), next);
  const std::string idle_load = load_average();
  const auto idle = utterance_latencies(*handle, chunk_tx, 0);

  // Settle for a second, then measure ten seconds of silence in real time.
  next = Clock::now();
  play(chunk_tx, testing::silence(16000), next);
  const double thread_before = thread_cpu_seconds(worker);
  const double process_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  play(chunk_tx, testing::silence(16000 * 10), next);
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double thread_cpu = thread_cpu_seconds(worker) - thread_before;
  const double process_cpu = process_cpu_seconds() - process_before;

  // The same utterances beside the busy loops, after a settling second.
  const std::string loaded_load = load_average();
  busy.start();
  next = Clock::now();
  play(chunk_tx, testing::silence(16000), next);
  const auto loaded = utterance_latencies(*handle, chunk_tx, idle.size());
  busy.stop();

  CAPTURE_RUNNING.store(false);
  worker.join();
  fs::remove_all(root);

  std::printf("\nrecognition with the base-sized synthetic model, %d threads, nice %d, utterances of 1 s of sound\n",
              whisper_thread_count(), getpriority(PRIO_PROCESS, 0));
  std::printf("  wait setting: %s\n", wait_setting.c_str());
  std::printf("  model loaded %.0f ms after the worker started (not in the figures below)\n", load_ms);
  print_phase("idle", idle, idle_load);
  std::printf("idle (silent input) over %.1f s: recogniser thread %.3f s CPU (%.2f %%); whole process, feeding thread included, %.3f s CPU (%.2f %%)\n",
              wall, thread_cpu, 100.0 * thread_cpu / wall, process_cpu, 100.0 * process_cpu / wall);
  const std::string loops = std::to_string(loop_count) + " busy loops at nice " + std::to_string(loop_nice) + " on " +
                            std::to_string(processors) + " logical processors";
  print_phase(("loaded, beside " + loops).c_str(), loaded, loaded_load);
  std::printf("loaded median / idle median: %.1f\n", median_of(loaded) / median_of(idle));
  std::printf("%s %.0f %.0f\n", kResultTag, median_of(idle), median_of(loaded));
  return 0;
}

// One way for the compute threads to wait, as the environment of a run.
struct WaitSetting {
  const char* name;
  const char* environment;  // "env" arguments; none leaves the choice to the program
};

std::string own_setting_name() {
  return std::string("the program's own (GOMP_SPINCOUNT=") + kSpeechSpinCount + ", KMP_BLOCKTIME=" +
         kSpeechBlockTimeMs + ")";
}

// Runs the bench once more in a process of its own with `setting`, passing
// its lines through; its idle and loaded medians, or none when it failed.
std::optional<std::pair<double, double>> run_once(const std::string& self, const WaitSetting& setting) {
  const std::string command = std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u KMP_BLOCKTIME ") +
                              setting.environment + " '" + self + "' " + kOneRun;
  std::printf("\n=== %s\n", setting.name);
  std::fflush(stdout);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::optional<std::pair<double, double>> medians;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    double idle = 0, loaded = 0;
    if (std::sscanf(line, "[result] %lf %lf", &idle, &loaded) == 2) {
      medians = std::make_pair(idle, loaded);
      continue;
    }
    if (std::strncmp(line, "[asr]", 5) == 0) continue;  // the recogniser's own log lines
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
  if (::pclose(p) != 0) return std::nullopt;
  return medians;
}

int compare_settings(int rounds) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const std::string own = own_setting_name();
  const WaitSetting settings[] = {
      {own.c_str(), ""},
      {"passive (OMP_WAIT_POLICY=PASSIVE)", "OMP_WAIT_POLICY=PASSIVE"},
      {"the runtime's default spin (GOMP_SPINCOUNT=300000, KMP_BLOCKTIME=200)",
       "GOMP_SPINCOUNT=300000 KMP_BLOCKTIME=200"},
  };
  constexpr std::size_t kSettings = sizeof(settings) / sizeof(settings[0]);
  std::vector<double> idle[kSettings], loaded[kSettings];
  // In turn, so that a change on the machine meets every setting alike.
  for (int round = 0; round < rounds; ++round)
    for (std::size_t s = 0; s < kSettings; ++s) {
      const auto medians = run_once(self, settings[s]);
      if (!medians) {
        std::fprintf(stderr, "the run with %s failed\n", settings[s].name);
        return 1;
      }
      idle[s].push_back(medians->first);
      loaded[s].push_back(medians->second);
    }
  std::printf("\nlast sound -> final, median of each run's median over %d run(s) per setting, in turn:\n", rounds);
  for (std::size_t s = 0; s < kSettings; ++s) {
    const double i = median_of(idle[s]), l = median_of(loaded[s]);
    std::printf("  %-72s idle %6.0f ms  loaded %6.0f ms  loaded/idle %5.1f  idle vs default spin %+5.1f %%\n",
                settings[s].name, i, l, l / i, 100.0 * (i / median_of(idle[kSettings - 1]) - 1.0));
  }
  return 0;
}

}  // namespace
}  // namespace velmira

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == velmira::kOneRun) return velmira::run(argv);
  int rounds = 1;
  if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));
  else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
    return 2;
  }
  return velmira::compare_settings(rounds);
}
