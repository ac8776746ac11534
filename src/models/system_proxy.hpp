#pragma once
// The proxy configured for a URL by the environment variables or the
// desktop's settings, as GIO's proxy resolver reports it.
#include <optional>
#include <string>

namespace velmira {

// The proxy URI for `url` (for example "http://127.0.0.1:7890"); unset for a
// direct connection or when the resolver fails.
std::optional<std::string> system_proxy(const std::string& url);

}  // namespace velmira
