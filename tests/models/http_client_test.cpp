#include "models/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "models/download_acceptance.hpp"
#include "models/hub_settings.hpp"
#include "models/url_text.hpp"
#include "tests/support/https_test_server.hpp"

namespace velmira {
namespace {
using testing::Reply;

TEST(ParseContentLength, PlainUnsignedDecimalOnly) {
  EXPECT_EQ(parse_content_length("1000001"), 1000001u);
  EXPECT_EQ(parse_content_length("+42"), 42u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_content_length("18446744073709551616"));
  EXPECT_FALSE(parse_content_length(""));
  EXPECT_FALSE(parse_content_length("+"));
  EXPECT_FALSE(parse_content_length("-1"));
  EXPECT_FALSE(parse_content_length("12a"));
  EXPECT_FALSE(parse_content_length(" 12"));
}

TEST(HubSettings, DefaultsAndOverrides) {
  for (const char* v : {"VELMIRA_HF_MIRROR", "VELMIRA_HF_ORIGIN", "VELMIRA_TRANSLATION_REPO_OWNER",
                        "VELMIRA_SPEECH_REPO_OWNER"})
    ::unsetenv(v);
  ::setenv("VELMIRA_SPEECH_REPO_OWNER", "", 1);  // empty counts as unset
  HubSettings d = hub_settings();
  EXPECT_EQ(d.mirror_base, "https://hf-mirror.com");
  EXPECT_EQ(d.origin_base, "https://huggingface.co");
  EXPECT_EQ(d.translation_owner, "Xenova");
  EXPECT_EQ(d.speech_owner, "ggerganov");
  ::setenv("VELMIRA_HF_MIRROR", "https://127.0.0.1:1", 1);
  ::setenv("VELMIRA_TRANSLATION_REPO_OWNER", "someone", 1);
  HubSettings o = hub_settings();
  EXPECT_EQ(hub_sources(o), (std::array<std::string, 2>{"https://127.0.0.1:1", "https://huggingface.co"}));
  EXPECT_EQ(o.translation_owner, "someone");
}

TEST(HubSettings, BaseAddressesLoseTrailingSlashes) {
  ::setenv("VELMIRA_HF_MIRROR", "https://mirror.example/", 1);
  ::setenv("VELMIRA_HF_ORIGIN", "https://hub.example///", 1);
  EXPECT_EQ(hub_sources(hub_settings()), (std::array<std::string, 2>{"https://mirror.example", "https://hub.example"}));
}

TEST(UrlText, CredentialsAreTakenOut) {
  EXPECT_EQ(without_credentials("https://user:secret@host:8443/a/b?c=d"), "https://host:8443/a/b?c=d");
  EXPECT_EQ(without_credentials("from https://u@h/x to http://p:w@q"), "from https://h/x to http://q");
  EXPECT_EQ(without_credentials("https://a:b@c@host/"), "https://host/");
  EXPECT_EQ(without_credentials("https://host/path@not-userinfo"), "https://host/path@not-userinfo");
  EXPECT_EQ(without_credentials("no address"), "no address");
}

TEST(DownloadAcceptance, Sha256EtagsOnly) {
  const std::string hex = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
  EXPECT_EQ(sha256_etag("\"" + hex + "\""), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(sha256_etag("W/\"" + hex + "\""), sha256_etag(hex));
  EXPECT_FALSE(sha256_etag("\"" + std::string(40, 'a') + "\""));  // a git object id
  EXPECT_FALSE(sha256_etag("\"" + hex.substr(1) + "g\""));
  Sha256 sha;
  sha.update("hel");
  sha.update("lo");
  EXPECT_EQ(sha.hex_digest(), *sha256_etag(hex));
}

TEST(DownloadAcceptance, ResponsesThatCannotCarryTheFile) {
  ResponseHead ok;
  ok.status = 200;
  ok.content_type = "application/octet-stream";
  EXPECT_EQ(refused_response(ok), "");
  ResponseHead identity = ok;
  identity.content_encoding = "Identity";
  EXPECT_EQ(refused_response(identity), "");
  ResponseHead html = ok;
  html.content_type = "Text/HTML ; charset=utf-8";
  EXPECT_NE(refused_response(html), "");
  ResponseHead gzip = ok;
  gzip.content_encoding = "gzip";
  EXPECT_NE(refused_response(gzip), "");
  ResponseHead part = ok;
  part.status = 206;
  EXPECT_NE(refused_response(part), "");
  ResponseHead lengths = ok;
  lengths.content_length = "10";
  lengths.linked_size = "12";
  EXPECT_NE(announced_file(lengths).conflict, "");
  EXPECT_EQ(mismatch_with(announced_file(ok), 5, "ab"), "");
}

// Collects what the client hands over.
struct CollectingSink final : HttpBodySink {
  long status = 0;
  std::optional<std::string> length;
  std::string body;
  std::size_t largest_piece = 0;
  int responses = 0;
  bool on_response(const ResponseHead& head) override {
    ++responses;
    status = head.status;
    length = head.content_length;
    linked_size = head.linked_size;
    return true;
  }
  std::optional<std::string> linked_size;
  bool on_piece(std::string_view p) override {
    body += p;
    largest_piece = std::max(largest_piece, p.size());
    return true;
  }
};

// A port of 127.0.0.1 that was free a moment ago: connections are refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 9;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    testing::trust_test_certificate();
  }
  HttpRequestOptions options(std::size_t piece) {
    HttpRequestOptions o;
    o.user_agent = "test-agent";
    o.total_timeout = std::chrono::seconds(60);
    o.connect_timeout = std::chrono::seconds(15);
    o.max_piece = piece;
    o.proxy.mode = HttpProxy::Mode::Direct;
    return o;
  }
  testing::HttpsTestServer server_;
};

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalResponse) {
  const std::string body(100'000, 'r');
  Reply moved;
  moved.redirect_to = server_.base_url() + "/final";
  server_.serve("/start", moved);
  server_.serve("/final", Reply::with(200, body));
  CollectingSink sink;
  const HttpOutcome o = http_get(server_.base_url() + "/start", options(8192), sink);
  EXPECT_EQ(o.kind, HttpOutcome::Kind::Completed) << o.error;
  EXPECT_EQ(sink.responses, 1);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.length, "100000");
  EXPECT_EQ(sink.body, body);
  EXPECT_LE(sink.largest_piece, 8192u);
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].user_agent, "test-agent");
}

TEST_F(HttpClientTest, ChunkedBodyHasNoLength) {
  Reply chunked = Reply::with(200, std::string(70'000, 'c'));
  chunked.chunked = true;
  server_.serve("/c", chunked);
  CollectingSink sink;
  EXPECT_EQ(http_get(server_.base_url() + "/c", options(65536), sink).kind, HttpOutcome::Kind::Completed);
  EXPECT_FALSE(sink.length);
  EXPECT_EQ(sink.body.size(), 70'000u);
}

TEST_F(HttpClientTest, EmptyBodyStillReportsTheResponse) {
  server_.serve("/empty", Reply::with(204, ""));
  CollectingSink sink;
  EXPECT_EQ(http_get(server_.base_url() + "/empty", options(8192), sink).kind, HttpOutcome::Kind::Completed);
  EXPECT_EQ(sink.responses, 1);
  EXPECT_EQ(sink.status, 204);
}

TEST_F(HttpClientTest, FailuresBeforeAndDuringTheBody) {
  // Cut midway, and cut right after the headers: both fail reading the body,
  // and the response was reported first.
  for (std::size_t cut_after : {std::size_t{20'000}, std::size_t{0}}) {
    Reply cut = Reply::with(200, std::string(50'000, 'x'));
    cut.cut_after = cut_after;
    server_.serve("/cut", cut);
    CollectingSink sink;
    const HttpOutcome read = http_get(server_.base_url() + "/cut", options(8192), sink);
    EXPECT_EQ(read.kind, HttpOutcome::Kind::ReadError) << cut_after;
    EXPECT_FALSE(read.error.empty());
    EXPECT_EQ(sink.responses, 1) << cut_after;
    EXPECT_EQ(sink.status, 200);
  }

  ::unsetenv("CURL_CA_BUNDLE");  // the test certificate is not trusted any more
  ::unsetenv("SSL_CERT_FILE");
  CollectingSink untrusted;
  const HttpOutcome tls = http_get(server_.base_url() + "/cut", options(8192), untrusted);
  EXPECT_EQ(tls.kind, HttpOutcome::Kind::RequestError);
  EXPECT_EQ(untrusted.responses, 0);
}

TEST_F(HttpClientTest, AChosenProxyIsUsedEvenForHostsThatNoProxyNames) {
  server_.serve("/p", Reply::with(200, "through"));
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  HttpRequestOptions o = options(8192);
  o.proxy = {HttpProxy::Mode::Url, "http://127.0.0.1:" + std::to_string(closed_port())};
  CollectingSink sink;
  EXPECT_EQ(http_get(server_.base_url() + "/p", o, sink).kind, HttpOutcome::Kind::RequestError);
  EXPECT_TRUE(server_.requests().empty());
}

// The hub's X-Linked-* come on the redirect to its storage and stay known.
TEST_F(HttpClientTest, LinkedHeadersOfARedirectAreKept) {
  Reply moved;
  moved.redirect_to = server_.base_url() + "/final";
  moved.headers = {{"X-Linked-Size", "5"}};
  server_.serve("/start", moved);
  server_.serve("/final", Reply::with(200, "hello"));
  CollectingSink sink;
  EXPECT_EQ(http_get(server_.base_url() + "/start", options(8192), sink).kind, HttpOutcome::Kind::Completed);
  EXPECT_EQ(sink.linked_size, "5");
  EXPECT_EQ(sink.length, "5");
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
  testing::HttpsTestServer plain(testing::HttpsTestServer::Scheme::Http);
  plain.serve("/final", Reply::with(200, "plain"));
  Reply moved;
  moved.redirect_to = plain.base_url() + "/final";
  server_.serve("/start", moved);
  CollectingSink sink;
  const HttpOutcome o = http_get(server_.base_url() + "/start", options(8192), sink);
  EXPECT_EQ(o.kind, HttpOutcome::Kind::RequestError);
  EXPECT_TRUE(sink.body.empty());
  EXPECT_EQ(plain.request_count("/final"), 0u);
  // A plain address may still be redirected (to plain or to TLS).
  Reply back;
  back.redirect_to = server_.base_url() + "/tls";
  plain.serve("/up", back);
  server_.serve("/tls", Reply::with(200, "tls"));
  CollectingSink up;
  EXPECT_EQ(http_get(plain.base_url() + "/up", options(8192), up).kind, HttpOutcome::Kind::Completed);
  EXPECT_EQ(up.body, "tls");
}

TEST_F(HttpClientTest, StalledBodyFailsWithinTheLowSpeedWindow) {
  Reply stalled = Reply::with(200, std::string(100'000, 's'));
  stalled.stall_after = 10'000;
  server_.serve("/stall", stalled);
  HttpRequestOptions o = options(8192);
  o.low_speed = LowSpeedLimit{1024, std::chrono::seconds(1)};
  o.total_timeout = std::chrono::seconds(600);
  CollectingSink sink;
  const HttpOutcome r = http_get(server_.base_url() + "/stall", o, sink);
  EXPECT_EQ(r.kind, HttpOutcome::Kind::ReadError);
  EXPECT_EQ(sink.body.size(), 10'000u);
}

TEST_F(HttpClientTest, SinkCanStopTheTransfer) {
  server_.serve("/big", Reply::with(200, std::string(300'000, 'b')));
  struct StopAtFirstPiece final : HttpBodySink {
    bool on_response(const ResponseHead&) override { return true; }
    bool on_piece(std::string_view) override { return false; }
  } sink;
  EXPECT_EQ(http_get(server_.base_url() + "/big", options(8192), sink).kind, HttpOutcome::Kind::Stopped);
}

}  // namespace
}  // namespace velmira
