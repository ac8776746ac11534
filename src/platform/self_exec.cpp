#include "platform/self_exec.hpp"

#include <unistd.h>

namespace velmira {

void exec_self(char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return;
  // The running file itself, not argv[0], which may be a bare name on PATH.
  ::execv("/proc/self/exe", argv);
}

}  // namespace velmira
