#include "models/system_proxy.hpp"

#include <gio/gio.h>

namespace velmira {

std::optional<std::string> system_proxy(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return std::nullopt;
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (proxies == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> first;
  // The first entry is copied into a std::string before g_strfreev releases the array.
  if (proxies[0] != nullptr && g_strcmp0(proxies[0], "direct://") != 0) first = proxies[0];
  g_strfreev(proxies);
  return first;
}

}  // namespace velmira
