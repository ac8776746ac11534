/*
 * Sets SIGPIPE's disposition to ignore, with an empty mask and no flags.
 */
#include "platform/signals.hpp"

#include <csignal>

namespace velmira {

void ignore_broken_pipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace velmira
