#include "models/proxy_detection.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isolated_network.hpp"
#include "models/system_proxy.hpp"
#include "models/tcp_probe.hpp"

namespace velmira {
namespace {
using testing::PortListener;

struct HostPortCase {
  std::string address;
  std::optional<std::string> host;
  std::uint16_t port = 0;
};

class ProxyHostPortTest : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(ProxyHostPortTest, Parses) {
  const auto& c = GetParam();
  const auto got = proxy_host_port(c.address);
  ASSERT_EQ(got.has_value(), c.host.has_value()) << c.address;
  if (got) {
    EXPECT_EQ(got->host, *c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ProxyHostPortTest,
    ::testing::Values(HostPortCase{"http://127.0.0.1:7890/", "127.0.0.1", 7890},
                      HostPortCase{"http://localhost:8080/", "127.0.0.1", 8080},
                      HostPortCase{"http://:8080/", "127.0.0.1", 8080},
                      HostPortCase{"socks5h://proxy.lan:+1080/", "proxy.lan", 1080},
                      HostPortCase{"http://http://h:1/", "h", 1},
                      HostPortCase{"https://socks5://h:0/x", "h", 0},
                      HostPortCase{"http://h:65535", "h", 65535},
                      HostPortCase{"http://h:0007890/", "h", 7890},
                      HostPortCase{"http://h:+0065535/", "h", 65535},
                      HostPortCase{"http://h:99999999999/", std::nullopt},
                      // "http://" is stripped before "https://", so this stays a scheme.
                      HostPortCase{"https://http://h:1/", std::nullopt},
                      HostPortCase{"http://user:pw@h:1/", std::nullopt},
                      HostPortCase{"http://h:65536/", std::nullopt},
                      HostPortCase{"http://h:-1/", std::nullopt}, HostPortCase{"http://h:1a/", std::nullopt},
                      HostPortCase{"http://h:/", std::nullopt}, HostPortCase{"http://h/", std::nullopt},
                      HostPortCase{"socks4://h:1/", std::nullopt}));

TEST(ParseProxyUrl, WritesOutAddressAndHidesCredentials) {
  auto p = parse_proxy_url("http://user:secret@proxy.lan:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://user:secret@proxy.lan:3128");
  EXPECT_EQ(p->address, "http://user:secret@proxy.lan:3128/");
  EXPECT_EQ(p->shown, "http://proxy.lan:3128/");
  auto q = parse_proxy_url("socks5://127.0.0.1:1080/path");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->address, "socks5://127.0.0.1:1080/path");
  EXPECT_FALSE(parse_proxy_url("127.0.0.1:1080"));
}

// Candidate addresses, "none" for the last element.
std::vector<std::string> addresses(const std::vector<ProxyCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c ? c->address : "none");
  return out;
}

class ProxyScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = testing::network_isolation_problem(LOCAL_PROXY_PORTS, std::size(LOCAL_PROXY_PORTS));
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
  void listen_on(std::initializer_list<std::uint16_t> ports) {
    for (auto port : ports) {
      listeners_.push_back(std::make_unique<PortListener>(port));
      ASSERT_TRUE(listeners_.back()->listening()) << port;
    }
  }
  std::vector<std::unique_ptr<PortListener>> listeners_;
};

TEST_F(ProxyScanTest, NothingListeningGivesOnlyNone) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(addresses(detect_proxy_candidates_from(std::nullopt)), std::vector<std::string>{"none"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ProxyScanTest, LiveSystemProxyIsFirstAndItsPortNotRepeated) {
  listen_on({7890});
  ::testing::internal::CaptureStderr();
  const auto list = detect_proxy_candidates_from("http://127.0.0.1:7890");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"http://127.0.0.1:7890/", "none"}));
  EXPECT_EQ(list[0]->url, "http://127.0.0.1:7890");
  EXPECT_NE(err.find("verified live: http://127.0.0.1:7890/"), std::string::npos) << err;
  EXPECT_EQ(err.find("local proxy"), std::string::npos) << err;
}

TEST_F(ProxyScanTest, LocalPortsInOrderWithSubstringRule) {
  listen_on({10808, 1080, 7897});
  ::testing::internal::CaptureStderr();
  const auto list = detect_proxy_candidates_from(std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // 1080 is skipped: "http://127.0.0.1:10808/" contains ":1080".
  EXPECT_EQ(addresses(list),
            (std::vector<std::string>{"http://127.0.0.1:7897/", "http://127.0.0.1:10808/", "none"}));
  EXPECT_NE(err.find("Active local proxy detected at 127.0.0.1:10808"), std::string::npos) << err;
  EXPECT_EQ(err.find("127.0.0.1:1080\n"), std::string::npos) << err;
}

TEST_F(ProxyScanTest, LocalhostSystemProxyIsProbedAtLoopback) {
  listen_on({20170});
  const auto list = detect_proxy_candidates_from("socks5h://localhost:20170");
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"socks5h://localhost:20170/", "none"}));
}

TEST_F(ProxyScanTest, DeadSystemProxyIsLeftOutWithOneLine) {
  listen_on({1082});
  ::testing::internal::CaptureStderr();
  const auto list = detect_proxy_candidates_from("http://127.0.0.1:3128");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"http://127.0.0.1:1082/", "none"}));
  EXPECT_NE(err.find("configured at http://127.0.0.1:3128/ but its port is closed"), std::string::npos) << err;
  EXPECT_EQ(err.find("verified live"), std::string::npos);
}

TEST_F(ProxyScanTest, SystemProxyWithCredentialsIsLeftOutAndNotShown) {
  listen_on({7890});
  ::testing::internal::CaptureStderr();
  const auto list = detect_proxy_candidates_from("http://alice:s3cret@127.0.0.1:7890");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the scan's own candidate for the port remains.
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"http://127.0.0.1:7890/", "none"}));
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_EQ(err.find("alice"), std::string::npos) << err;
}

TEST_F(ProxyScanTest, EnvironmentProxyReachesDetectionThroughGio) {
  listen_on({7890});
  ::setenv("https_proxy", "http://127.0.0.1:20171", 1);
  ::setenv("http_proxy", "http://127.0.0.1:20171", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:20171", 1);
  ASSERT_EQ(system_proxy("https://127.0.0.1:9/file"), "http://127.0.0.1:20171");
  listen_on({20171});
  EXPECT_EQ(addresses(detect_proxy_candidates("https://127.0.0.1:9/file")),
            (std::vector<std::string>{"http://127.0.0.1:20171/", "http://127.0.0.1:7890/", "none"}));
}

TEST(SystemProxy, DirectConnectionReportsNothing) {
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(var);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  EXPECT_FALSE(system_proxy("https://127.0.0.1:9/file"));
}

TEST_F(ProxyScanTest, TcpProbeConnectsOrFails) {
  listen_on({10809});
  EXPECT_TRUE(tcp_probe("127.0.0.1", 10809, std::chrono::milliseconds(120)));
  EXPECT_FALSE(tcp_probe("127.0.0.1", 10808, std::chrono::milliseconds(120)));
}

// A socket listening on the first address that `host` resolves to (127.0.0.1
// or ::1 for "localhost", depending on the machine).
class FirstAddressListener {
 public:
  FirstAddressListener(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    listening_ = fd_ >= 0 && ::bind(fd_, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd_, 16) == 0;
    ::freeaddrinfo(found);
  }
  ~FirstAddressListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  FirstAddressListener(const FirstAddressListener&) = delete;
  FirstAddressListener& operator=(const FirstAddressListener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// A host name is resolved before the connect: only "localhost" is given, and
// the listener sits on the address that name resolves to.
TEST_F(ProxyScanTest, TcpProbeResolvesAHostName) {
  FirstAddressListener listener("localhost", 20170);
  ASSERT_TRUE(listener.listening());
  EXPECT_TRUE(tcp_probe("localhost", 20170, std::chrono::milliseconds(120)));
  EXPECT_FALSE(tcp_probe("localhost", 20171, std::chrono::milliseconds(120)));
}

}  // namespace
}  // namespace velmira
