#pragma once
// A TCP connect with a time-out; the socket is closed at once.
#include <chrono>
#include <cstdint>
#include <string>

namespace velmira {

// True when a connection to host:port is established within `timeout`.
// A numeric address is used as it is; a host name is resolved first and the
// first address it gives is probed.
bool tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velmira
