#include "audio/speech_backend.hpp"

#include <ggml-cpu.h>

namespace velmira {

// Later calls, from the first model load on, find the set-up done and
// leave the environment alone.
void prepare_speech_backend() { ggml_cpu_init(); }

}  // namespace velmira
