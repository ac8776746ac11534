#include "tests/support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;

// The environment of the sound server's clients, taken when the daemon was
// started: the test's threads are then the only ones, whereas later the code
// under test may change the environment (ggml sets a variable when it first
// loads a model), and a child given `environ` while another thread rewrites it
// may get a freed array ("Bad address").
std::mutex client_environment_mutex;
std::vector<std::string> client_environment;

struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

// The clients' environment, or this process's before any daemon has started.
std::unique_ptr<Environment> child_environment() {
  auto env = std::make_unique<Environment>();
  {
    std::lock_guard<std::mutex> lock(client_environment_mutex);
    env->entries = client_environment;
  }
  if (env->entries.empty())
    for (char** e = environ; *e; ++e) env->entries.emplace_back(*e);
  for (auto& e : env->entries) env->pointers.push_back(e.data());
  env->pointers.push_back(nullptr);
  return env;
}

// Spawns argv with the given environment (the clients' when null); the
// child's standard output goes to `stdout_fd`, or to /dev/null when it is -1.
Result<pid_t> spawn(const std::vector<std::string>& argv, char* const* envp = nullptr, int stdout_fd = -1) {
  std::unique_ptr<Environment> own;
  if (envp == nullptr) {
    own = child_environment();
    envp = own->pointers.data();
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error{fmt::format("cannot start {}: {}", argv[0], std::strerror(rc))};
  return pid;
}

Status wait_exit(pid_t pid, const std::string& what) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Status::failure(fmt::format("{}: waitpid failed", what));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
  return Status::failure(fmt::format("{} ended with status {}", what, status));
}

void end_process(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::kill(pid, SIGCONT);  // a stopped process takes the signal only once it runs
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The daemon's environment: this process's, with its folders in the test's
// folder and no display to look for a server on.
std::vector<std::string> daemon_environment(const fs::path& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (std::string_view key : {"PULSE_RUNTIME_PATH=", "PULSE_STATE_PATH=", "HOME=", "DISPLAY=", "PULSE_SERVER="})
      replaced = replaced || kv.starts_with(key);
    if (!replaced) env.emplace_back(kv);
  }
  env.push_back("PULSE_RUNTIME_PATH=" + (folder / "runtime").string());
  env.push_back("PULSE_STATE_PATH=" + (folder / "state").string());
  env.push_back("HOME=" + (folder / "home").string());
  return env;
}

// The virtual microphone: a null sink that is its feed, and a source
// remapped from the feed's monitor; as module names and arguments.
std::vector<std::vector<std::string>> microphone_modules() {
  return {{"module-null-sink", fmt::format("sink_name={}", PulseDaemon::kMicFeed)},
          {"module-remap-source", fmt::format("source_name={}", PulseDaemon::kMicrophone),
           fmt::format("master={}.monitor", PulseDaemon::kMicFeed),
           fmt::format("source_properties=device.description={}", PulseDaemon::kMicrophoneName)}};
}

std::string daemon_script(const fs::path& socket, const PulseDaemonOptions& options) {
  std::ostringstream s;
  s << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
    << "load-module module-null-sink sink_name=" << PulseDaemon::kSpeakers
    << " sink_properties=device.description=" << PulseDaemon::kSpeakersName << "\n"
    << "set-default-sink " << PulseDaemon::kSpeakers << "\n";
  if (options.microphone) {
    for (const auto& module : microphone_modules()) {
      s << "load-module";
      for (const auto& word : module) s << " " << word;
      s << "\n";
    }
    s << "set-default-source " << PulseDaemon::kMicrophone << "\n";
  }
  return s.str();
}

}  // namespace

Status run_program(const std::vector<std::string>& argv) {
  Result<pid_t> pid = spawn(argv);
  if (!pid) return Status::failure(pid.error());
  return wait_exit(*pid, argv[0]);
}

Result<std::string> program_output(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe failed"};
  Result<pid_t> pid = spawn(argv, nullptr, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!pid) return Error{pid.error()};
  if (Status s = wait_exit(*pid, argv[0]); !s) return Error{s.error()};
  return out;
}

Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start(PulseDaemonOptions options) {
  // The daemon forks away from its starter; as our orphan it comes back to
  // us, so that we can reap it once it has been stopped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  static std::atomic<int> counter{0};
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  d->options_ = options;
  d->folder_ = fs::temp_directory_path() / fmt::format("velmira-pulse-{}-{}", getpid(), counter++);
  std::error_code ec;
  fs::remove_all(d->folder_, ec);
  for (const char* sub : {"runtime", "state", "home"}) fs::create_directories(d->folder_ / sub, ec);
  if (ec) return Error{"cannot create " + d->folder_.string() + ": " + ec.message()};
  fs::permissions(d->folder_ / "runtime", fs::perms::owner_all, ec);

  std::ofstream(d->folder_ / "daemon.pa") << daemon_script(d->socket(), options);
  d->server_ = "unix:" + d->socket().string();
  if (Status s = d->launch(); !s) return Error{s.error()};
  return d;
}

Status PulseDaemon::launch() {
  std::vector<std::string> env = daemon_environment(folder_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const fs::path script = folder_ / "daemon.pa";
  Result<pid_t> starter = spawn({"pulseaudio", "-n", "-F", script.string(), "--daemonize=yes", "--exit-idle-time=-1",
                                 "--disallow-exit=yes", "--realtime=no", "--high-priority=no"},
                                envp.data());
  if (!starter) return Status::failure(starter.error());
  // With --daemonize the starter returns once the daemon runs.
  if (Status s = wait_exit(*starter, "pulseaudio"); !s) return s;

  std::ifstream pid_file(folder_ / "runtime" / "pid");
  if (!(pid_file >> pid_)) return Status::failure("the daemon wrote no pid file");
  setenv("PULSE_SERVER", server_.c_str(), 1);
  unsetenv("DISPLAY");
  {
    std::lock_guard<std::mutex> lock(client_environment_mutex);
    client_environment.clear();
    for (char** e = environ; *e; ++e) client_environment.emplace_back(*e);
  }

  for (int attempt = 0; attempt < 50; ++attempt) {
    if (run_program({"pactl", "info"})) return ok_status();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Status::failure("the daemon does not answer");
}

Status PulseDaemon::start_again() { return start_again(options_); }

Status PulseDaemon::start_again(PulseDaemonOptions options) {
  kill_now();
  options_ = options;
  std::ofstream(folder_ / "daemon.pa") << daemon_script(socket(), options);
  return launch();
}

PulseDaemon::~PulseDaemon() {
  end_process(pid_, SIGTERM);
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void PulseDaemon::kill_now() {
  end_process(pid_, SIGKILL);
  pid_ = -1;
}

void PulseDaemon::freeze() { ::kill(pid_, SIGSTOP); }
void PulseDaemon::thaw() { ::kill(pid_, SIGCONT); }

Status PulseDaemon::unload_microphone() { return run_program({"pactl", "unload-module", "module-remap-source"}); }

Status PulseDaemon::load_microphone() {
  Result<std::string> sinks = program_output({"pactl", "list", "short", "sinks"});
  if (!sinks) return Status::failure(sinks.error());
  const bool has_feed = sinks->find(std::string("\t") + kMicFeed + "\t") != std::string::npos;
  for (const auto& module : microphone_modules()) {
    if (module[0] == "module-null-sink" && has_feed) continue;
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), module.begin(), module.end());
    if (Status s = run_program(argv); !s) return s;
  }
  return run_program({"pactl", "set-default-source", kMicrophone});
}

Result<int> PulseDaemon::client_recording_streams() {
  // Lines of "index source client driver spec"; a module's own has client "-".
  Result<std::string> out = program_output({"pactl", "list", "short", "source-outputs"});
  if (!out) return Error{out.error()};
  int n = 0;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    if (fields >> index >> source >> client && client != "-") ++n;
  }
  return n;
}

Result<std::unique_ptr<PulsePlayer>> PulsePlayer::start(const std::string& sink, const fs::path& file) {
  Result<pid_t> pid = spawn({"paplay", "--device=" + sink, file.string()});
  if (!pid) return Error{pid.error()};
  std::unique_ptr<PulsePlayer> p(new PulsePlayer());
  p->pid_ = *pid;
  return p;
}

PulsePlayer::~PulsePlayer() { end_process(pid_, SIGTERM); }

bool PulsePlayer::wait() {
  bool ok = wait_exit(pid_, "paplay").ok();
  pid_ = -1;
  return ok;
}

Status speak_to_wav(const std::string& text, const fs::path& wav) {
  return run_program({"espeak-ng", "-w", wav.string(), text});
}

}  // namespace velmira::testing
