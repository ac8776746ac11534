#pragma once
// The ordered list of proxies worth trying for a download: the configured
// system or environment proxy if its port answers, then local proxy programs
// listening on well-known ports of 127.0.0.1, then "none". Run anew for
// every download; nothing is cached and nothing fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// A proxy setting for the HTTP client.
struct ProxySetting {
  std::string url;      // handed to the HTTP client; may carry credentials
  std::string address;  // written out: scheme "://" authority path ("/" when empty)
  std::string shown;    // `address` without user name and password, for diagnostics
};

// A candidate; std::nullopt is `none`, whose meaning is the caller's choice.
using ProxyCandidate = std::optional<ProxySetting>;

// Local proxy ports, probed in this order.
inline constexpr std::uint16_t LOCAL_PROXY_PORTS[] = {7890, 7897, 10809, 10808, 20171, 20170, 1082, 1080};

// The candidates for a download of `url`: the system proxy that GIO reports
// for it (when its port answers within 150 ms), every local port that answers
// within 120 ms and whose ":<port>" is not already part of a listed address,
// then `none`. Lines about what was found go to standard error.
std::vector<ProxyCandidate> detect_proxy_candidates(const std::string& url);

// The same, given the system proxy's URI (or none) instead of asking GIO.
std::vector<ProxyCandidate> detect_proxy_candidates_from(const std::optional<std::string>& system_proxy_uri);

// A proxy URI as a setting; none when it has no "scheme://".
std::optional<ProxySetting> parse_proxy_url(std::string_view uri);

struct ProxyHostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Host and port of a written-out proxy address: the scheme prefixes
// "http://", "https://", "socks5://", "socks5h://" stripped, what stands
// before the first "/" split at ":" into exactly host and port (decimal,
// 0-65535, an optional leading "+"). An empty host and "localhost" become
// "127.0.0.1". None when the address does not have that form.
std::optional<ProxyHostPort> proxy_host_port(std::string_view address);

}  // namespace velmira
