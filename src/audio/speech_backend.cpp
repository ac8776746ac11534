#include "audio/speech_backend.hpp"

#include <cstdlib>

#include <ggml-cpu.h>

#include "platform/self_exec.hpp"

namespace velmira {

void set_speech_thread_waiting(char* const argv[]) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  exec_self(argv);
}

// Later calls, from the first model load on, find the set-up done and
// leave the environment alone.
void prepare_speech_backend() { ggml_cpu_init(); }

}  // namespace velmira
