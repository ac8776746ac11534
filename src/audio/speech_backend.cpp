#include "audio/speech_backend.hpp"

#include <cstdlib>

#include <ggml-cpu.h>

#include "platform/self_exec.hpp"

namespace velmira {

void set_speech_thread_waiting(char* const argv[]) {
  // GNU's runtime reads the first two, LLVM's the first and the last.
  static const char* const kUsersOwn[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"};
  bool users_own = false;
  bool emptied = false;
  for (const char* name : kUsersOwn) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (*value != '\0') {
      users_own = true;
    } else {
      // An empty value is no choice: GNU's runtime warns and spins its
      // longest, so it is dropped and the runtime made to read again.
      ::unsetenv(name);
      emptied = true;
    }
  }
  if (!users_own) {
    ::setenv("GOMP_SPINCOUNT", kSpeechSpinCount, 1);
    ::setenv("KMP_BLOCKTIME", kSpeechBlockTimeMs, 1);
  }
  if (!users_own || emptied) exec_self(argv);
}

// Later calls, from the first model load on, find the set-up done and
// leave the environment alone.
void prepare_speech_backend() { ggml_cpu_init(); }

}  // namespace velmira
