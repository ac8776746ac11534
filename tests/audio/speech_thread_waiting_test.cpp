// The compute threads' wait setting reaches the OpenMP runtime, which reads
// it only when it is loaded: a probe that starts as the program does reports
// what the runtime took.
#include "audio/speech_backend.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace velmira {
namespace {

// The probe's standard output and error, run through the shell with
// `environment` ("env" arguments) in place of the test's own wait settings.
std::string run_probe(const std::string& environment) {
  const std::string command = "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT " + environment + " '" +
                              VELMIRA_WAIT_PROBE + "' 'two words' '' last 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(SpeechThreadWaiting, TheRuntimeTakesThePassivePolicyOrTheUsersOwnSetting) {
  // GNU's runtime (g++ builds) shows its spin count, which tells the
  // policies apart (it names an unset policy "PASSIVE" too, with 300000
  // spins); LLVM's (clang builds) shows its block time, 0 when passive and
  // its own 200 ms when the program leaves the setting to the user's.
  struct Case {
    const char* environment;
    std::string spin_count;
    std::string block_time;
  } const cases[] = {
      {"", "0", "0"},  // passive: no spinning at all
      {"OMP_WAIT_POLICY=ACTIVE", "30000000000", "2147483647"},  // the user's choice stands
      {"OMP_WAIT_POLICY=PASSIVE", "0", "0"},
      {"GOMP_SPINCOUNT=7", "7", "200"},
  };
  for (const auto& c : cases) {
    const std::string out = run_probe(c.environment);
    const bool llvm_runtime = out.find("KMP_BLOCKTIME") != std::string::npos;
    const std::string wanted = llvm_runtime ? "KMP_BLOCKTIME='" + c.block_time + "'"
                                            : "GOMP_SPINCOUNT = '" + c.spin_count + "'";
    EXPECT_NE(out.find(wanted), std::string::npos) << "with [" << c.environment << "]:\n" << out;
    // The new start keeps the program's name (at most 15 bytes of it) and
    // has the same arguments, the empty one included.
    EXPECT_NE(out.find("name [speech_thread_w]\n"), std::string::npos) << "with [" << c.environment << "]:\n" << out;
    EXPECT_NE(out.find("argument [two words]\nargument []\nargument [last]\n"), std::string::npos)
        << "with [" << c.environment << "]:\n" << out;
  }
}

}  // namespace
}  // namespace velmira
