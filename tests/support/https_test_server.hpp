#pragma once
// A local HTTPS server for download tests: 127.0.0.1 on a free port, with a
// certificate for 127.0.0.1 and localhost made by openssl when first needed.
// Each path gets a scripted reply, including ways of failing on purpose
// (error status, no Content-Length, a body cut off midway, a held reply, a
// stalled body, lying headers). The same server can speak plain HTTP.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velmira::testing {

struct Reply {
  static Reply with(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  int status = 200;
  std::string body;
  // Send the body chunked, without a Content-Length header.
  bool chunked = false;
  // Announce the whole body but drop the connection after this many bytes.
  std::optional<std::size_t> cut_after;
  // A slow body: sent chunked in pieces of these sizes, with `pause` before
  // every piece but the first (the sizes must add up to the body's length).
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds pause{0};
  // Runs in the request's handler before anything is sent (to hold a reply).
  std::function<void()> before_reply;
  // Answer with a redirect to this URL instead (status 302 unless `status` is a 3xx).
  std::string redirect_to;
  // Answer 403 instead when the request's user agent contains this text.
  std::string refuse_agent_containing;
  // Content-Type of the body.
  std::string content_type = "application/octet-stream";
  // Further response headers (X-Linked-Size, X-Linked-Etag, Content-Encoding...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Send no Content-Length and no chunked framing: the body ends when the
  // server closes the connection, so a short body looks complete.
  bool close_delimited = false;
  // Announce the whole body, send this many bytes and then nothing more,
  // holding the connection open until the server is stopped.
  std::optional<std::size_t> stall_after;
};

struct RecordedRequest {
  std::string path;
  std::string user_agent;
};

// The certificate and key shared by every server of the process.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TestCertificate& test_certificate();

// Makes libcurl (through our HTTP client) and the curl tool trust the test
// certificate: sets CURL_CA_BUNDLE and SSL_CERT_FILE.
void trust_test_certificate();

class HttpsTestServer {
 public:
  enum class Scheme { Https, Http };
  explicit HttpsTestServer(Scheme scheme = Scheme::Https);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>" (or "http://" for a plain server).
  std::string base_url() const;
  // Replies to GET `path`; unknown paths get 404.
  void serve(const std::string& path, Reply reply);
  std::vector<RecordedRequest> requests();
  std::size_t request_count(const std::string& path);

 private:
  std::optional<Reply> reply_for(const std::string& path);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Scheme scheme_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmira::testing
