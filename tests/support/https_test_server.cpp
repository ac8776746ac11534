#include "tests/support/https_test_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

namespace velmira::testing {
namespace fs = std::filesystem;

const TestCertificate& test_certificate() {
  // A function-local static is built once and safely across threads; if openssl fails it throws,
  // and a later call tries again. The folder is named by pid so that parallel test processes do
  // not collide.
  static const TestCertificate cert = [] {
    const fs::path dir = fs::temp_directory_path() / ("velmira-test-cert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    TestCertificate c{dir / "cert.pem", dir / "key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout '" + c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
    // All openssl output is discarded, so only the exit status reports a failure.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    // The atexit callback cannot capture, so the folder is kept in a static it can reach.
    static const fs::path cleanup = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(cleanup, ec);
    });
    return c;
  }();
  return cert;
}

void trust_test_certificate() {
  const std::string cert = test_certificate().cert.string();
  ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
}

HttpsTestServer::HttpsTestServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const TestCertificate& cert = test_certificate();
    server_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
  // Runs on the server's threads; the request is recorded before the lookup, so requests for
  // unknown paths count too.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      requests_.push_back({req.path, req.get_header_value("User-Agent")});
    }
    // A copy taken under the lock, so before_reply may block without holding mutex_, and a later
    // serve cannot change a reply that is being sent.
    std::optional<Reply> reply = reply_for(req.path);
    if (!reply) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (reply->before_reply) reply->before_reply();
    // An empty text turns the user-agent check off; it runs after before_reply.
    if (!reply->refuse_agent_containing.empty() &&
        req.get_header_value("User-Agent").find(reply->refuse_agent_containing) != std::string::npos) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return;
    }
    for (const auto& [name, value] : reply->headers) res.set_header(name.c_str(), value);
    if (!reply->redirect_to.empty()) {
      // A status of 301 is kept, while a status of 200 becomes 302.
      res.set_redirect(reply->redirect_to, reply->status / 100 == 3 ? reply->status : 302);
      return;
    }
    res.status = reply->status;
    // Body senders run after the handler returns, so they share the body through this pointer.
    auto body = std::make_shared<std::string>(std::move(reply->body));
    const std::string type = reply->content_type;
    // Only one body mode applies, chosen in this order: stall_after, close_delimited, pieces,
    // chunked, cut_after.
    if (reply->stall_after) {
      // Clamped to the body, e.g. stall_after 1000 on a 400-byte body sends all 400 bytes, then
      // goes silent.
      const std::size_t stall = std::min(*reply->stall_after, body->size());
      auto stopping = stopping_;
      res.set_content_provider(
          body->size(), type.c_str(),
          [body, stall, stopping](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset < stall) {
              sink.write(body->data() + offset, std::min(length, stall - offset));
              return true;
            }
            // Silence: until the server stops (or a bound long past any test).
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!stopping->load() && std::chrono::steady_clock::now() < give_up)
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Returning false makes httplib drop the connection.
            return false;
          });
    } else if (reply->close_delimited) {
      res.set_content_provider(type.c_str(), [body](std::size_t offset, httplib::DataSink& sink) {
        // Sends at most 64 KiB per call; an empty body makes n 0 and finishes at once.
        const std::size_t n = std::min<std::size_t>(body->size() - offset, 65536);
        if (n > 0) sink.write(body->data() + offset, n);
        if (offset + n >= body->size()) sink.done();
        return true;
      });
    } else if (!reply->pieces.empty()) {
      auto pieces = std::make_shared<std::vector<std::size_t>>(reply->pieces);
      const auto pause = reply->pause;
      res.set_chunked_content_provider(
          type.c_str(), [body, pieces, pause, next = std::size_t{0}](std::size_t offset,
                                                                                   httplib::DataSink& sink) mutable {
            // next persists across calls because the lambda is mutable. For pieces {3,5} on an
            // 8-byte body: send 3, then pause, send 5, then done.
            if (next > 0) std::this_thread::sleep_for(pause);
            const std::size_t n = std::min((*pieces)[next], body->size() - offset);
            sink.write(body->data() + offset, n);
            if (++next == pieces->size()) sink.done();
            return true;
          });
    } else if (reply->chunked) {
      res.set_chunked_content_provider(type.c_str(),
                                       [body](std::size_t offset, httplib::DataSink& sink) {
                                         const std::size_t n = std::min<std::size_t>(body->size() - offset, 65536);
                                         if (n > 0) sink.write(body->data() + offset, n);
                                         if (offset + n >= body->size()) sink.done();
                                         return true;
                                       });
    } else if (reply->cut_after) {
      const std::size_t cut = *reply->cut_after;
      res.set_content_provider(body->size(), type.c_str(),
                               [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // For cut_after 100 on a 1000-byte body, 100 bytes are sent and
                                 // the connection is then dropped.
                                 if (offset >= cut) return false;  // drops the connection
                                 const std::size_t n = std::min(length, cut - offset);
                                 sink.write(body->data() + offset, n);
                                 return true;
                               });
    } else {
      res.set_content(*body, type.c_str());
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind 127.0.0.1");
  // The constructor spins until the server is running, so a request made right after construction
  // is accepted.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

HttpsTestServer::~HttpsTestServer() {
  // Set before stop so that stalled senders wake within 20 ms; without it, join could wait up to
  // the five-minute bound.
  stopping_->store(true);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsTestServer::base_url() const {
  return (scheme_ == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HttpsTestServer::serve(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> l(mutex_);
  // A second serve for the same path replaces the earlier reply.
  replies_[path] = std::move(reply);
}

std::optional<Reply> HttpsTestServer::reply_for(const std::string& path) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = replies_.find(path);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedRequest> HttpsTestServer::requests() {
  std::lock_guard<std::mutex> l(mutex_);
  return requests_;
}

// Counts exact path matches, including requests that got 404.
std::size_t HttpsTestServer::request_count(const std::string& path) {
  std::lock_guard<std::mutex> l(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const RecordedRequest& r) { return r.path == path; }));
}

}  // namespace velmira::testing
