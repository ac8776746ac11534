#include "models/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "models/hub_settings.hpp"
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

// Collects what the client hands over.
struct CollectingSink final : HttpBodySink {
  long status = 0;
  std::optional<std::string> length;
  std::string body;
  std::size_t largest_piece = 0;
  int responses = 0;
  bool on_response(long s, const std::optional<std::string>& l) override {
    ++responses;
    status = s;
    length = l;
    return true;
  }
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

TEST_F(HttpClientTest, SinkCanStopTheTransfer) {
  server_.serve("/big", Reply::with(200, std::string(300'000, 'b')));
  struct StopAtFirstPiece final : HttpBodySink {
    bool on_response(long, const std::optional<std::string>&) override { return true; }
    bool on_piece(std::string_view) override { return false; }
  } sink;
  EXPECT_EQ(http_get(server_.base_url() + "/big", options(8192), sink).kind, HttpOutcome::Kind::Stopped);
}

}  // namespace
}  // namespace velmira
