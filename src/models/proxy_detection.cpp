/*
 * Builds an ordered list of proxies to try from the system proxy URL and a scan of local ports.
 * parse_proxy_url keeps the full address, with any credentials, and makes a shown form without
 * them. proxy_host_port reduces an address to the host and port that are probed over TCP.
 * detect_proxy_candidates_from lists the system proxy only if its port accepts a connection, then
 * each listening local port not already listed, and always ends with an empty entry.
 */
#include "models/proxy_detection.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/system_proxy.hpp"
#include "models/tcp_probe.hpp"

namespace velmira {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kSystemProbeTimeout{150};
// Local ports are probed one after another, so each closed port adds up to this much to the whole
// detection.
constexpr milliseconds kLocalProbeTimeout{120};

void strip_repeated_prefix(std::string_view& s, std::string_view prefix) {
  while (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
}

// Text with no colon gives one part. "a::b" gives three: "a", "" and "b".
std::vector<std::string_view> split_at_colons(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = s.find(':');
    parts.push_back(s.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    s.remove_prefix(colon + 1);
  }
}

// Takes an optional '+' and then digits only. It stops once the value passes 65535, so a long
// digit string cannot overflow. "08080" gives 8080; "65536", "" and "+" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {  // leading zeros are fine; the value must fit
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool system_proxy_is_live(const ProxySetting& proxy) {
  const auto target = proxy_host_port(proxy.address);
  return target && tcp_probe(target->host, target->port, kSystemProbeTimeout);
}

// A substring search for ":<port>" anywhere in each listed address, on any host.
bool already_listed(const std::vector<ProxyCandidate>& list, std::uint16_t port) {
  const std::string needle = fmt::format(":{}", port);
  for (const ProxyCandidate& c : list) {
    if (c && c->address.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<ProxySetting> parse_proxy_url(std::string_view uri) {
  const auto sep = uri.find("://");
  // sep == 0 rejects a URL with an empty scheme, such as "://h:1".
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = uri.substr(0, sep);
  const std::string_view rest = uri.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  ProxySetting setting;
  setting.url = std::string(uri);
  setting.address = fmt::format("{}://{}{}", scheme, authority, path);
  // Only the shown form goes into the log lines below, so user and password stay out of them.
  setting.shown = fmt::format("{}://{}{}", scheme, host_port, path);
  return setting;
}

std::optional<ProxyHostPort> proxy_host_port(std::string_view address) {
  for (std::string_view prefix : {"http://", "https://", "socks5://", "socks5h://"}) {
    strip_repeated_prefix(address, prefix);
  }
  address = address.substr(0, address.find('/'));
  const auto parts = split_at_colons(address);
  // Exactly one colon is required. An IPv6 literal, or an address still carrying "user:pass@",
  // gives nullopt.
  if (parts.size() != 2) return std::nullopt;
  const auto port = parse_port(parts[1]);
  if (!port) return std::nullopt;
  ProxyHostPort out;
  out.host = (parts[0].empty() || parts[0] == "localhost") ? "127.0.0.1" : std::string(parts[0]);
  out.port = *port;
  return out;
}

std::vector<ProxyCandidate> detect_proxy_candidates_from(const std::optional<std::string>& system_proxy_uri) {
  std::vector<ProxyCandidate> list;
  if (system_proxy_uri) {
    if (auto proxy = parse_proxy_url(*system_proxy_uri)) {
      // A system proxy whose port is closed is left out of the list entirely.
      if (system_proxy_is_live(*proxy)) {
        print_error_line(fmt::format("[proxy] System/environment proxy verified live: {}", proxy->shown));
        list.emplace_back(std::move(*proxy));
      } else {
        print_error_line(fmt::format(
            "[proxy] System proxy is configured at {} but its port is closed; ignoring this dead proxy "
            "to avoid refused connections",
            proxy->shown));
      }
    }
  }
  for (std::uint16_t port : LOCAL_PROXY_PORTS) {
    if (!tcp_probe("127.0.0.1", port, kLocalProbeTimeout)) continue;
    // The probe runs before the duplicate test, so a port already listed is still probed.
    if (already_listed(list, port)) continue;
    if (auto proxy = parse_proxy_url(fmt::format("http://127.0.0.1:{}", port))) {
      print_error_line(fmt::format("[proxy] Active local proxy detected at 127.0.0.1:{}", port));
      list.emplace_back(std::move(*proxy));
    }
  }
  // Appended whatever was found, so the list is never empty and this empty entry is always tried
  // last.
  list.emplace_back(std::nullopt);
  return list;
}

std::vector<ProxyCandidate> detect_proxy_candidates(const std::string& url) {
  return detect_proxy_candidates_from(system_proxy(url));
}

}  // namespace velmira
