// The compute threads' wait setting reaches the OpenMP runtime, which reads
// it only when it is loaded: a probe that starts as the program does reports
// what the runtime took.
#include <elf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "audio/speech_backend.hpp"

namespace velmira {
namespace {

// The probe's standard output and error, run through the shell with
// `environment` ("env" arguments) in place of the test's own wait settings,
// and `launcher` (a dynamic loader) before it when given.
std::string run_probe(const std::string& environment, const std::string& launcher = "") {
  const std::string command = "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u KMP_BLOCKTIME " + environment + " " +
                              launcher + " '" + VELMIRA_WAIT_PROBE + "' 'two words' '' last 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The dynamic loader that an executable names (its interpreter), or empty.
std::string interpreter_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr)) return "";
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  for (int i = 0; i < header->e_phnum; ++i) {
    const std::size_t at = header->e_phoff + std::size_t(i) * header->e_phentsize;
    if (at + sizeof(Elf64_Phdr) > bytes.size()) return "";
    const auto* ph = reinterpret_cast<const Elf64_Phdr*>(bytes.data() + at);
    if (ph->p_type == PT_INTERP && ph->p_offset + ph->p_filesz <= bytes.size())
      return std::string(bytes.data() + ph->p_offset).substr(0, ph->p_filesz);
  }
  return "";
}

struct Case {
  const char* environment;
  std::string spin_count;
  std::string block_time;
};

// GNU's runtime (g++ builds) shows its spin count, which tells the policies
// apart (it names an unset policy "PASSIVE" too, with 300000 spins); LLVM's
// (clang builds) shows its block time: 0 when passive, its own 200 ms when
// the program leaves the setting to the user's.
const Case kCases[] = {
    {"", kSpeechSpinCount, kSpeechBlockTimeMs},  // the program's own short spin
    {"OMP_WAIT_POLICY=", kSpeechSpinCount, kSpeechBlockTimeMs},  // empty is unset
    {"GOMP_SPINCOUNT= KMP_BLOCKTIME=", kSpeechSpinCount, kSpeechBlockTimeMs},
    {"OMP_WAIT_POLICY=ACTIVE", "30000000000", "2147483647"},  // the user's choice stands
    {"OMP_WAIT_POLICY=PASSIVE", "0", "0"},
    {"OMP_WAIT_POLICY=PASSIVE GOMP_SPINCOUNT=", "0", "0"},
    {"GOMP_SPINCOUNT=7", "7", "200"},
    {"KMP_BLOCKTIME=5", "300000", "5"},
};

void expect_setting(const std::string& out, const Case& c) {
  const bool llvm_runtime = out.find("KMP_BLOCKTIME") != std::string::npos;
  const std::string wanted =
      llvm_runtime ? "KMP_BLOCKTIME='" + c.block_time + "'" : "GOMP_SPINCOUNT = '" + c.spin_count + "'";
  EXPECT_NE(out.find(wanted), std::string::npos) << "with [" << c.environment << "]:\n" << out;
  // The new start has the same arguments, the empty one included.
  EXPECT_NE(out.find("argument [two words]\nargument []\nargument [last]\n"), std::string::npos)
      << "with [" << c.environment << "]:\n" << out;
}

TEST(SpeechThreadWaiting, TheRuntimeTakesTheProgramsShortSpinOrTheUsersOwnSetting) {
  for (const auto& c : kCases) {
    const std::string out = run_probe(c.environment);
    expect_setting(out, c);
    // The new start keeps the program's name (at most 15 bytes of it).
    EXPECT_NE(out.find("name [speech_thread_w]\n"), std::string::npos) << "with [" << c.environment << "]:\n" << out;
  }
}

// Started through the dynamic loader, the running file is the loader: the
// new start must run the program again, not the loader with the program's
// arguments as a command line.
TEST(SpeechThreadWaiting, AStartThroughTheDynamicLoaderRestartsTheProgramItself) {
  const std::string loader = interpreter_of(VELMIRA_WAIT_PROBE);
  ASSERT_FALSE(loader.empty()) << "the probe names no dynamic loader";
  for (const Case& c : {kCases[0], kCases[4]}) {
    const std::string out = run_probe(c.environment, "'" + loader + "'");
    expect_setting(out, c);
    EXPECT_EQ(out.find("missing program name"), std::string::npos) << out;
  }
  // The loader's own options come along to the new start.
  const std::string out = run_probe("", "'" + loader + "' --argv0 renamed");
  expect_setting(out, kCases[0]);
  EXPECT_NE(out.find("argv0 [renamed]\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmira
