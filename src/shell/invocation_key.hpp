#pragma once
// The key the message bridge attaches to every command call of the page.
#include <string>

namespace velmira {

// 16 bytes from the kernel's random generator as 32 hex digits; fresh for
// every process start and never stored or logged. An empty text when the
// generator fails (the bridge then accepts no message).
std::string make_invocation_key();

}  // namespace velmira
