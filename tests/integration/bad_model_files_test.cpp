// Damaged model files on disk against the real loaders: whisper.cpp through
// the recogniser's model load, ONNX Runtime through the translation-model
// load, and the tokenizer loader. Each case runs in a child process with a
// bound on its address space and a deadline, so that an abort, a stack
// overflow, an allocation of gigabytes or a read that never returns fails
// the case instead of ending the suite.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/whisper_runner.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/models/ggml_header_edits.hpp"
#include "tests/support/temp_folder.hpp"
#include "tokenizer/tokenizer.hpp"
#include "translate/translation_model.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

constexpr int kRefused = 0;  // the loader answered an error
constexpr int kLoaded = 3;   // the loader answered a model
constexpr auto kDeadline = std::chrono::seconds(90);
// Room for a real load of the small fixtures above what the process maps
// already; far below the gigabytes a header's sizes could ask for.
constexpr rlim_t kHeadroom = 768ull << 20;

// A "Vm...:" line of /proc/self/status, in bytes.
rlim_t vm_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(prefix.size()))) * 1024;
  }
  return 0;
}
rlim_t mapped_bytes() { return vm_bytes("VmSize"); }

// A refused file must not have cost more than this on the way: the checks
// read headers and record lengths, and allocate nothing by them.
constexpr rlim_t kRefusalBudget = 128ull << 20;

struct Outcome {
  bool exited = false;  // false: killed by a signal or past the deadline
  int code = -1;
  int signal = 0;
  bool timed_out = false;
  rlim_t growth = 0;    // how far the child's peak address space rose during the load
  std::string text;     // what the child wrote: the loader's error
};

// Runs `load` in a child; it answers an error text (refused) or nothing
// (loaded).
Outcome in_child(const std::function<std::string()>& load) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const rlim_t limit = mapped_bytes() + kHeadroom;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    const rlim_t peak_before = vm_bytes("VmPeak");
    std::string why;
    int code = kRefused;
    try {
      why = load();
      if (why.empty()) code = kLoaded;
    } catch (const std::exception& e) {
      why = std::string("exception: ") + e.what();
      code = 4;
    }
    const std::string report = std::to_string(vm_bytes("VmPeak") - peak_before) + "\n" + why;
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  Outcome out;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  if (const auto eol = out.text.find('\n'); eol != std::string::npos) {
    out.growth = static_cast<rlim_t>(std::stoull(out.text.substr(0, eol)));
    out.text.erase(0, eol + 1);
  }
  if (!out.timed_out && WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (!out.timed_out && WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

std::string describe(const Outcome& o) {
  if (o.timed_out) return "still running at the deadline";
  if (!o.exited) return "ended by signal " + std::to_string(o.signal) + " (" + strsignal(o.signal) + ")";
  return "exit " + std::to_string(o.code) + " after " + std::to_string(o.growth >> 20) + " MB: " + o.text;
}

// Refused with an error, without crash, hang or large allocation.
bool refused_cheaply(const Outcome& o) {
  return o.exited && o.code == kRefused && !o.text.empty() && o.growth < kRefusalBudget;
}

// ---- speech models ---------------------------------------------------------

using testing::with_field;
using testing::vocab_offset;
using enum testing::GgmlField;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct SpeechCase {
  const char* name;
  std::function<std::string(const std::string&)> damage;
};

std::string load_speech_model(const fs::path& file) {
  auto model = WhisperModel::load(file);
  return model.ok() ? std::string() : model.error();
}

TEST(BadModelFiles, TheGoodSpeechFixtureLoadsInAChild) {
  const Outcome o = in_child([] { return load_speech_model(testing::whisper_fixture("en-gated")); });
  EXPECT_TRUE(o.exited && o.code == kLoaded) << describe(o);
}

TEST(BadModelFiles, DamagedSpeechModelsAreRefusedWithoutCrashOrBigAllocation) {
  const std::vector<SpeechCase> cases = {
      // Header values whisper.cpp asserts on (or divides by).
      {"ftype out of range", [](const std::string& b) { return with_field(b, Ftype, 4); }},
      {"audio state 0", [](const std::string& b) { return with_field(b, AudioState, 0); }},
      {"text state 0", [](const std::string& b) { return with_field(b, TextState, 0); }},
      {"mels at the maximum", [](const std::string& b) { return with_field(b, Mels, kMax); }},
      {"text context at the maximum", [](const std::string& b) { return with_field(b, TextCtx, kMax); }},
      {"audio context at the maximum", [](const std::string& b) { return with_field(b, AudioCtx, kMax); }},
      {"text state at the maximum", [](const std::string& b) { return with_field(b, TextState, kMax); }},
      {"audio layers at the maximum", [](const std::string& b) { return with_field(b, AudioLayer, kMax); }},
      {"text layers at the maximum", [](const std::string& b) { return with_field(b, TextLayer, kMax); }},
      {"audio heads at the maximum", [](const std::string& b) { return with_field(b, AudioHead, kMax); }},
      {"text heads at the maximum", [](const std::string& b) { return with_field(b, TextHead, kMax); }},
      {"audio heads -1", [](const std::string& b) { return with_field(b, AudioHead, -1); }},
      {"text heads -1", [](const std::string& b) { return with_field(b, TextHead, -1); }},
      {"audio heads 0", [](const std::string& b) { return with_field(b, AudioHead, 0); }},
      {"text heads 0", [](const std::string& b) { return with_field(b, TextHead, 0); }},
      // Sizes that would make the load allocate gigabytes.
      {"65536 mel bins", [](const std::string& b) { return with_field(b, Mels, 65536); }},
      {"vocabulary of 2^31-1", [](const std::string& b) { return with_field(b, Vocab, kMax); }},
      {"cut at the vocabulary count", [](const std::string& b) { return b.substr(0, vocab_offset(b)); }},
      // Would load with wrong weights.
      {"one byte short", [](const std::string& b) { return b.substr(0, b.size() - 1); }},
      {"an html page", [](const std::string&) { return std::string("<!DOCTYPE html><title>404</title>") + std::string(2000000, ' '); }},
  };
  const std::string good = read_file(testing::whisper_fixture("en-gated"));
  ASSERT_GT(good.size(), 1000000u);
  TempFolder dir;
  for (const SpeechCase& c : cases) {
    const fs::path file = dir.path() / "ggml-base.bin";
    write_file(file, c.damage(good));
    const Outcome o = in_child([&] { return load_speech_model(file); });
    EXPECT_TRUE(refused_cheaply(o)) << c.name << ": " << describe(o);
  }
}

// ---- translation models ------------------------------------------------------

fs::path marian_fixture() { return fs::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian" / "opus-mt-en-zh"; }

struct FolderCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
};

std::string load_translation(const fs::path& folder) {
  auto model = load_translation_model(folder, "opus-mt-en-zh");
  return model.ok() ? std::string() : model.error();
}

TEST(BadModelFiles, TheGoodTranslationFixtureLoadsInAChild) {
  const Outcome o = in_child([] { return load_translation(marian_fixture()); });
  EXPECT_TRUE(o.exited && o.code == kLoaded) << describe(o);
}

std::string deep_tokenizer() {
  constexpr int kLevels = 200000;
  return "{\"model\": " + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
}

TEST(BadModelFiles, DamagedTranslationModelsAreRefusedWithoutCrashHangOrBigAllocation) {
  const std::vector<FolderCase> cases = {
      {"html named .onnx",
       [](const fs::path& d) {
         write_file(d / "encoder_model_int8.onnx", "<!DOCTYPE html><html><body>Service unavailable</body></html>");
       }},
      {"encoder one byte short",
       [](const fs::path& d) {
         const auto f = d / "encoder_model_int8.onnx";
         fs::resize_file(f, fs::file_size(f) - 1);
       }},
      {"decoder one byte short",
       [](const fs::path& d) {
         const auto f = d / "decoder_model_merged_int8.onnx";
         fs::resize_file(f, fs::file_size(f) - 1);
       }},
      {"config.json a FIFO",
       [](const fs::path& d) {
         fs::remove(d / "config.json");
         ASSERT_EQ(::mkfifo((d / "config.json").c_str(), 0600), 0);
       }},
      {"decoder_layers 2^40",
       [](const fs::path& d) { write_file(d / "config.json", R"({"decoder_layers": 1099511627776})"); }},
      {"tokenizer nested 200000 deep", [](const fs::path& d) { write_file(d / "tokenizer.json", deep_tokenizer()); }},
  };
  for (const FolderCase& c : cases) {
    TempFolder dir;
    const fs::path folder = dir.path() / "opus-mt-en-zh";
    fs::copy(marian_fixture(), folder, fs::copy_options::recursive);
    c.damage(folder);
    const Outcome o = in_child([&] { return load_translation(folder); });
    EXPECT_TRUE(refused_cheaply(o)) << c.name << ": " << describe(o);
  }
}

TEST(BadModelFiles, TheTokenizerLoaderRefusesDeepNesting) {
  TempFolder dir;
  const fs::path file = dir.path() / "tokenizer.json";
  write_file(file, deep_tokenizer());
  const Outcome o = in_child([&] {
    auto t = tok::Tokenizer::from_file(file);
    return t.ok() ? std::string() : t.error();
  });
  EXPECT_TRUE(refused_cheaply(o)) << describe(o);
  EXPECT_NE(o.text.find("deeper"), std::string::npos) << o.text;
}

}  // namespace
}  // namespace velmira
