/*
 * Runs one GET on a libcurl easy handle and relays the final response to an HttpBodySink. A
 * Transfer record is shared by the two callbacks: on_header feeds each header line to a
 * ResponseHeadReader, and when a final response's headers end it calls start, which reports status
 * and head to the sink once. on_body calls start if the headers never did and then hands the body
 * over in pieces no larger than max_piece. http_get sets the options, performs the transfer, and
 * maps the stop flag, libcurl's code and whether start ran onto the outcome kinds.
 */
#include "models/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/env.hpp"

namespace velmira {
namespace {

constexpr long kMaxRedirects = 10;

// call_once makes concurrent first callers run curl_global_init exactly once per process.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  std::size_t max_piece = 8192;
  ResponseHeadReader head;
  // Set once start has run, so on_response is called at most once per transfer.
  bool started = false;
  // Set when the sink refuses, so http_get reports Stopped instead of the write error libcurl
  // raises.
  bool stopped = false;

  bool start() {
    started = true;
    // The head is copied and its status filled from libcurl's record of the latest response.
    ResponseHead final_head = head.head();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &final_head.status);
    if (!sink->on_response(final_head)) stopped = true;
    return !stopped;
  }
};

// The response is known once its headers are complete, before any of its
// body: a failure from then on happens while the body is read.
bool is_final_response(CURL* curl, bool has_location) {
  // Stays 0 when libcurl has no response code yet.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return false;                  // interim
  // A 3xx with Location is followed by libcurl, so its headers are not the final response; a 3xx
  // without one is. A 302 with Location gives false, a 304 without gives true.
  return !(status >= 300 && status < 400 && has_location);          // followed
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // feed reports the end of a header block; interim and redirect blocks end the same way, hence
  // the two further tests.
  const bool headers_end = t->head.feed(line);
  if (headers_end && !t->started && is_final_response(t->curl, t->head.head().has_location)) {
    // Returning a count other than the one given makes libcurl abort the transfer.
    if (!t->start()) return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Body bytes arriving before any header block was judged final start the response here.
  if (!t->started && !t->start()) return 0;
  std::string_view rest(data, size * count);
  while (!rest.empty()) {
    // A chunk is split for the sink: 20000 bytes with max_piece 8192 become pieces of 8192, 8192
    // and 3616.
    const std::string_view piece = rest.substr(0, t->max_piece);
    if (!t->sink->on_piece(piece)) {
      t->stopped = true;
      return 0;
    }
    rest.remove_prefix(piece.size());
  }
  return size * count;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

std::optional<std::string> ca_bundle_override() {
  // CURL_CA_BUNDLE is consulted first; a variable set to an empty value is skipped.
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (auto v = env_var(variable); v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

// One leading "+" is dropped; "+" alone, "++5", signs, spaces and any non-digit give none.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying when value*10+digit would exceed 64 bits, so
    // "18446744073709551616" fails at its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

HttpOutcome http_get(const std::string& url, const HttpRequestOptions& options, HttpBodySink& sink) {
  init_curl_once();
  // The unique_ptr cleans up the handle on every return path.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {HttpOutcome::Kind::RequestError, "failed to initialise the HTTP client"};
  CURL* c = curl.get();
  Transfer transfer;
  transfer.curl = c;
  transfer.sink = &sink;
  // A max_piece of 0 is raised to 1 so the splitting loop in on_body always advances.
  transfer.max_piece = std::max<std::size_t>(options.max_piece, 1);
  // Zeroed so that an empty buffer after a failure means libcurl wrote no text and
  // curl_easy_strerror is used instead.
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its time-outs, which matters when transfers run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect never leaves TLS once the address asked for it.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  if (options.low_speed) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed->bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed->window.count()));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // With the default options of 0, libcurl applies no time limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // libcurl's receive buffer matches the piece size the sink expects.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(transfer.max_piece));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the response
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  switch (options.proxy.mode) {
    case HttpProxy::Mode::ClientDefault:
      break;
    case HttpProxy::Mode::Direct:
      // An empty proxy string makes libcurl use no proxy, ignoring the proxy environment
      // variables.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      break;
    case HttpProxy::Mode::Url:
      curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.url.c_str());
      curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // a chosen proxy is used for every host, whatever no_proxy says
      break;
  }
  const std::optional<std::string> ca_bundle = ca_bundle_override();
  if (ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle->c_str());

  const CURLcode rc = curl_easy_perform(c);
  // The stop flag is tested first because a sink's refusal also yields a failing code from
  // libcurl.
  if (transfer.stopped) return {HttpOutcome::Kind::Stopped, {}};
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
    // Whether the response had started decides between a request error and a read error.
    return {transfer.started ? HttpOutcome::Kind::ReadError : HttpOutcome::Kind::RequestError, std::move(text)};
  }
  // A completed exchange whose headers were never judged final and which delivered no body still
  // gives the sink its head before Completed.
  if (!transfer.started && !transfer.start()) return {HttpOutcome::Kind::Stopped, {}};
  return {HttpOutcome::Kind::Completed, {}};
}

}  // namespace velmira
