#pragma once
// HTTP GET over libcurl, the body handed to a sink piece by piece as it
// arrives. Redirects are followed (at most 10); from an https address only
// to https addresses. The CA bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE
// is trusted in place of the system's, as the curl tool does. No content
// coding is asked for, and none is undone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "models/download_limits.hpp"
#include "models/response_head.hpp"

namespace velmira {

// How the request reaches the server.
struct HttpProxy {
  enum class Mode {
    ClientDefault,  // libcurl's own choice (the proxy environment variables)
    Direct,         // no proxy at all
    Url,            // the given proxy, for every host (no_proxy does not apply)
  };
  Mode mode = Mode::ClientDefault;
  std::string url;  // for Mode::Url
};

struct HttpRequestOptions {
  std::string user_agent;
  std::chrono::seconds total_timeout{0};  // whole exchange, body included
  std::chrono::seconds connect_timeout{0};
  std::size_t max_piece = 8192;  // largest piece handed to the sink
  HttpProxy proxy;
  // A transfer slower than this fails with a read (or request) error.
  std::optional<LowSpeedLimit> low_speed;
};

// Receives one response. on_response is called once, for the final response
// (after redirects), as soon as its headers are complete; returning false
// stops the transfer. on_piece returning false stops it as well.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The final response's status and headers (and the hub's X-Linked-* from
  // any response of the chain).
  virtual bool on_response(const ResponseHead& head) = 0;
  virtual bool on_piece(std::string_view piece) = 0;
};

struct HttpOutcome {
  enum class Kind {
    Completed,     // the whole body was handed over
    RequestError,  // the client failed before a response (connect, TLS, time-out...)
    ReadError,     // the client failed after the response's headers, reading its body
    Stopped,       // the sink stopped the transfer
  };
  Kind kind = Kind::Completed;
  std::string error;  // the client's error text for RequestError and ReadError
};

HttpOutcome http_get(const std::string& url, const HttpRequestOptions& options, HttpBodySink& sink);

// Content-Length as a size: visible ASCII digits with an optional leading
// "+", fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace velmira
