// Dialing through HTTP CONNECT and SOCKS5 proxies: the handshake bytes, the
// errors that name the proxy (never its password), and real tunnels on
// loopback in front of the simulator's WebSocket server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "socket/frame_socket.h"
#include "socket/proxy_tunnel.h"
#include "socket/websocket.h"
#include "tests/expect_ok.h"
#include "tests/socket/test_proxies.h"
#include "tests/socket/test_support.h"
#include "tools/wasim/server.h"
#include "util/format.h"

namespace {

using namespace std::chrono_literals;
using transport::ProxyHandshake;
using transport::ProxyURL;

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

TEST(ProxyURLTest, ParsesSchemesPortsAndUserInformation) {
  struct Case {
    const char* url;
    ProxyURL::Kind kind;
    const char* host;
    const char* port;
    bool has_auth;
    const char* user;
    const char* password;
    const char* display;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", ProxyURL::Kind::kHTTP, "proxy.example", "3128", false, "", "",
       "http://proxy.example:3128"},
      {"HTTP://proxy.example/", ProxyURL::Kind::kHTTP, "proxy.example", "80", false, "", "",
       "http://proxy.example:80"},
      {"http://us%40er:p%3Ass@10.0.0.1:8080", ProxyURL::Kind::kHTTP, "10.0.0.1", "8080", true,
       "us@er", "p:ss", "http://10.0.0.1:8080"},
      {"socks5://[::1]:9050", ProxyURL::Kind::kSOCKS5, "::1", "9050", false, "", "",
       "socks5://[::1]:9050"},
      {"socks5h://alice@socks.example", ProxyURL::Kind::kSOCKS5H, "socks.example", "1080", true,
       "alice", "", "socks5h://socks.example:1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = transport::ParseProxyURL(c.url);
    ASSERT_OK(p.error());
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->has_auth, c.has_auth);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->display, c.display);
  }
}

TEST(ProxyURLTest, RefusesBadURLsWithoutShowingThePassword) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"https://u:secret@p.example:443", "unsupported proxy scheme \"https\""},
      {"socks4://u:secret@p.example", "unsupported proxy scheme \"socks4\""},
      {"u:secret@p.example:3128", "malformed proxy URL"},
      {"http://u:secret@p.example:99999", "malformed proxy URL"},
      {"http://u:secret@:3128", "malformed proxy URL"},
      {"http://u:sec%zzret@p.example", "malformed proxy URL"},
      {"http://u:secret@p.example:3128/path", "malformed proxy URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = transport::ParseProxyURL(c.url);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(Contains(p.error().Message(), c.text)) << p.error().Message();
    EXPECT_FALSE(Contains(p.error().Message(), "secret")) << p.error().Message();
  }
  const std::string long_user(256, 'u');
  auto p = transport::ParseProxyURL("socks5://" + long_user + ":secret@p.example");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Contains(p.error().Message(), "longer than 255 bytes")) << p.error().Message();
}

ProxyURL MustParse(const std::string& url) {
  auto p = transport::ParseProxyURL(url);
  if (!p.ok()) ADD_FAILURE() << p.error().Message();
  return p.ok() ? *p : ProxyURL{};
}

TEST(ProxyHandshakeTest, HTTPConnectSendsTargetAndBasicAuth) {
  ProxyHandshake hs(MustParse("http://Aladdin:open%20sesame@p.example:3128"), "web.whatsapp.com",
                    "443");
  EXPECT_EQ(hs.TakeOutput(),
            "CONNECT web.whatsapp.com:443 HTTP/1.1\r\nHost: web.whatsapp.com:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(hs.TakeOutput(), "");
  // The reply may arrive in pieces.
  ASSERT_OK(hs.Feed("HTTP/1.1 200 Connection established\r\nVia: x\r"));
  EXPECT_FALSE(hs.Done());
  ASSERT_OK(hs.Feed("\n\r\n"));
  EXPECT_TRUE(hs.Done());

  ProxyHandshake v6(MustParse("http://p.example:3128"), "::1", "8443");
  EXPECT_EQ(v6.TakeOutput(), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
}

TEST(ProxyHandshakeTest, HTTPRepliesThatEndTheHandshake) {
  struct Case {
    const char* proxy;
    std::string reply;
    const char* text;
  };
  const Case cases[] = {
      {"http://p.example:3128", "HTTP/1.1 403 Forbidden\r\n\r\n",
       "proxy \"http://p.example:3128\" refused the tunnel to web.example:443: 403 Forbidden"},
      {"http://p.example:3128", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy \"http://p.example:3128\" asks for authentication and none was given (407 Proxy "
       "Authentication "
       "Required)"},
      {"http://u:secret@p.example:3128", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "proxy \"http://p.example:3128\" rejected the user name or password (407 Proxy "
       "Authentication Required)"},
      {"http://p.example:3128", "SSH-2.0-OpenSSH\r\n\r\n",
       "sent a malformed reply \"SSH-2.0-OpenSSH\""},
      {"http://p.example:3128", "HTTP/1.1 200 OK\r\n\r\n\x16\x03",
       "sent data before the tunnel opened"},
      {"http://p.example:3128", "HTTP/1.1 200 OK\r\n" + std::string(transport::kMaxProxyReply, 'x'),
       "sent a reply header over 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    ProxyHandshake hs(MustParse(c.proxy), "web.example", "443");
    (void)hs.TakeOutput();  // the request, checked above
    util::Error err = hs.Feed(c.reply);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Contains(err.Message(), c.text)) << err.Message();
    EXPECT_FALSE(Contains(err.Message(), "secret"));
    EXPECT_FALSE(hs.Done());
    EXPECT_FALSE(hs.Feed("HTTP/1.1 200 OK\r\n\r\n").ok()) << "a failed handshake stays failed";
  }
}

TEST(ProxyHandshakeTest, SOCKS5ByteExchange) {
  using namespace std::string_literals;
  // A name goes to the proxy as a name; an address as an address.
  {
    ProxyHandshake hs(MustParse("socks5h://p.example"), "web.whatsapp.com", "443");
    EXPECT_EQ(hs.TakeOutput(), "\x05\x01\x00"s);
    ASSERT_OK(hs.Feed("\x05\x00"s));
    EXPECT_EQ(hs.TakeOutput(), "\x05\x01\x00\x03\x10web.whatsapp.com\x01\xbb"s);
    ASSERT_OK(hs.Feed("\x05\x00\x00\x03\x04"s));  // bound address as a name of 4 bytes
    ASSERT_OK(hs.Feed("abcd\x00"s));
    EXPECT_FALSE(hs.Done());
    ASSERT_OK(hs.Feed("\x50"s));
    EXPECT_TRUE(hs.Done());
  }
  {
    ProxyHandshake hs(MustParse("socks5://bob:pw@p.example"), "127.0.0.1", "8080");
    EXPECT_EQ(hs.TakeOutput(), "\x05\x02\x00\x02"s);
    ASSERT_OK(hs.Feed("\x05\x02"s));
    EXPECT_EQ(hs.TakeOutput(),
              "\x01\x03"s
              "bob\x02pw"s);
    ASSERT_OK(hs.Feed("\x01\x00"s));
    EXPECT_EQ(hs.TakeOutput(), "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90"s);
    ASSERT_OK(hs.Feed("\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x01"s));
    EXPECT_TRUE(hs.Done());
  }
  {
    ProxyHandshake hs(MustParse("socks5://p.example"), "::1", "443");
    (void)hs.TakeOutput();  // greeting
    ASSERT_OK(hs.Feed("\x05\x00"s));
    EXPECT_EQ(hs.TakeOutput(), "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s);
  }
}

TEST(ProxyHandshakeTest, SOCKS5RepliesThatEndTheHandshake) {
  using namespace std::string_literals;
  struct Case {
    const char* proxy;
    std::string reply;
    const char* text;
  };
  const Case cases[] = {
      {"socks5h://p.example", "\x05\xff"s,
       "proxy \"socks5h://p.example:1080\" asks for authentication and none was given"},
      {"socks5h://u:secret@p.example", "\x05\xff"s, "accepts none of our authentication methods"},
      {"socks5h://u:secret@p.example", "\x05\x02\x01\x01"s,
       "proxy \"socks5h://p.example:1080\" rejected the user name or password"},
      {"socks5h://p.example", "\x04\x00"s, "is not a SOCKS5 proxy"},
      {"socks5h://p.example", "\x05\x00\x05\x02\x00\x01\x00"s,
       "refused the tunnel to web.example:443: connection not allowed by ruleset"},
      {"socks5h://p.example", "\x05\x00\x05\x00\x00\x09\x00"s,
       "sent a malformed reply (address type 9)"},
      {"socks5h://p.example", "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00\x16"s,
       "sent data before the tunnel opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyHandshake hs(MustParse(c.proxy), "web.example", "443");
    util::Error err;
    // One byte at a time: no step may assume a whole reply per read.
    for (char b : c.reply) {
      err = hs.Feed(std::string_view(&b, 1));
      if (!err.ok()) break;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Contains(err.Message(), c.text)) << err.Message();
    EXPECT_FALSE(Contains(err.Message(), "secret"));
  }
  ProxyHandshake long_name(MustParse("socks5h://p.example"), std::string(256, 'a'), "443");
  (void)long_name.TakeOutput();
  EXPECT_TRUE(Contains(long_name.Feed("\x05\x00"s).Message(), "host name of 256 bytes"));
}

// Real tunnels to the simulator's WebSocket server.
class ProxyDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = wasim::Server::Start({});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
  }

  // A name only the test proxies know.
  std::string TargetURL(const char* host = "wasim.test") const {
    return fmt::format("ws://{}:{}/ws/chat", host, server_->Port());
  }

  // Dials through the proxy and exchanges one frame each way.
  void DialAndExchange(const std::string& url, const std::string& proxy_url) {
    transport::FrameSocket fsock(util::NoopLogger());
    fsock.URL = url;
    fsock.Header.assign(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
    fsock.Dialer.Proxy = [proxy_url](const std::string&) {
      return util::Result<std::string>(proxy_url);
    };
    ASSERT_OK(fsock.Connect());
    auto conn = server_->Accept(5s);
    ASSERT_TRUE(conn.ok());
    const util::Bytes ping = testsupport::Pattern(70000);
    ASSERT_OK(fsock.SendFrame(ping));
    EXPECT_EQ((*conn)->RecvFrame(5s)->ToVector(), ping);
    const util::Bytes pong = testsupport::Pattern(44, 8);
    ASSERT_OK((*conn)->SendFrame(pong));
    transport::Frame got;
    ASSERT_EQ(fsock.Frames->RecvFor(util::Context::Background(), got, 5s), util::ChanStatus::kOk);
    EXPECT_EQ(got.ToVector(), pong);
    fsock.Close(1000);
    EXPECT_TRUE((*conn)->WaitClosed(5s));
  }

  util::Error DialOnly(const std::string& url, const std::string& proxy_url) {
    transport::WSDialer d;
    d.Proxy = [proxy_url](const std::string&) { return util::Result<std::string>(proxy_url); };
    d.Timeout = 10s;
    auto c = transport::DialWebSocket(url, {}, d);
    return c.ok() ? util::Error() : c.error();
  }

  std::unique_ptr<wasim::Server> server_;
};

TEST_F(ProxyDialTest, TunnelsThroughEachKindOfProxy) {
  using Kind = testproxy::Proxy::Kind;
  struct Case {
    const char* name;
    Kind kind;
    const char* user;
    const char* scheme;
    const char* userinfo;
    const char* target_host;  // in the URL dialed
    const char* proxy_saw;    // the target the proxy was asked for
  };
  const Case cases[] = {
      {"CONNECT", Kind::kConnect, "", "http", "", "wasim.test", "wasim.test"},
      {"CONNECT with basic auth", Kind::kConnect, "carol", "http", "carol:pa%3Ass", "wasim.test",
       "wasim.test"},
      {"SOCKS5, name resolved by the proxy", Kind::kSOCKS5, "", "socks5h", "", "wasim.test",
       "wasim.test"},
      {"SOCKS5 with password", Kind::kSOCKS5, "carol", "socks5h", "carol:pa%3Ass", "wasim.test",
       "wasim.test"},
      {"SOCKS5, address from the client", Kind::kSOCKS5, "", "socks5", "", "127.0.0.1",
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testproxy::Proxy::Options o;
    o.kind = c.kind;
    o.user = c.user;
    o.password = "pa:ss";
    o.hosts["wasim.test"] = "127.0.0.1";
    testproxy::Proxy proxy(o);
    DialAndExchange(TargetURL(c.target_host), proxy.URL(c.scheme, c.userinfo));
    const auto targets = proxy.Targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], fmt::format("{}:{}", c.proxy_saw, server_->Port()));
  }
}

TEST_F(ProxyDialTest, RefusalsNameTheProxyAndAreNotNetworkFailures) {
  using Kind = testproxy::Proxy::Kind;
  struct Case {
    const char* name;
    Kind kind;
    const char* user;  // the proxy's
    bool refuse;
    bool hang_up;
    const char* scheme;
    const char* userinfo;  // the client's
    const char* text;
    bool network_failure;
  };
  const Case cases[] = {
      {"CONNECT, wrong password", Kind::kConnect, "carol", false, false, "http",
       "carol:wrong-secret",
       "rejected the user name or password (407 Proxy Authentication Required)", false},
      {"CONNECT, no credentials", Kind::kConnect, "carol", false, false, "http", "",
       "asks for authentication and none was given", false},
      {"CONNECT, refused tunnel", Kind::kConnect, "", true, false, "http", "",
       "refused the tunnel to wasim.test:", false},
      {"CONNECT, closed tunnel", Kind::kConnect, "", false, true, "http", "",
       "closed the connection before the tunnel opened", true},
      {"SOCKS5, wrong password", Kind::kSOCKS5, "carol", false, false, "socks5h",
       "carol:wrong-secret", "rejected the user name or password", false},
      {"SOCKS5, no credentials", Kind::kSOCKS5, "carol", false, false, "socks5h", "",
       "asks for authentication and none was given", false},
      {"SOCKS5, refused tunnel", Kind::kSOCKS5, "", true, false, "socks5h", "",
       "refused the tunnel to wasim.test:", false},
      {"SOCKS5, closed tunnel", Kind::kSOCKS5, "", false, true, "socks5h", "",
       "closed the connection before the tunnel opened", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testproxy::Proxy::Options o;
    o.kind = c.kind;
    o.user = c.user;
    o.password = "pa:ss";
    o.refuse = c.refuse;
    o.hang_up = c.hang_up;
    o.hosts["wasim.test"] = "127.0.0.1";
    testproxy::Proxy proxy(o);
    util::Error err = DialOnly(TargetURL(), proxy.URL(c.scheme, c.userinfo));
    ASSERT_FALSE(err.ok());
    const std::string msg = err.Message();
    EXPECT_TRUE(Contains(msg, fmt::format("proxy \"{}\"", proxy.URL(c.scheme)))) << msg;
    EXPECT_TRUE(Contains(msg, c.text)) << msg;
    EXPECT_FALSE(Contains(msg, "secret")) << msg;
    EXPECT_EQ(transport::IsNetworkFailure(err), c.network_failure) << msg;
  }
}

TEST_F(ProxyDialTest, AProxyThatIsNotListeningIsANetworkFailure) {
  uint16_t port;
  {
    testproxy::Proxy gone({});
    port = gone.port();
  }
  util::Error err = DialOnly(TargetURL(), fmt::format("http://u:secret@127.0.0.1:{}", port));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Contains(err.Message(), fmt::format("proxy \"http://127.0.0.1:{}\"", port)))
      << err.Message();
  EXPECT_FALSE(Contains(err.Message(), "secret"));
  EXPECT_TRUE(transport::IsNetworkFailure(err)) << err.Message();
}

TEST_F(ProxyDialTest, TheDialTimeLimitCoversASilentProxy) {
  // A listener that accepts and never answers.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  transport::WSDialer d;
  const std::string proxy_url =
      fmt::format("socks5h://127.0.0.1:{}", silent.local_endpoint().port());
  d.Proxy = [proxy_url](const std::string&) { return util::Result<std::string>(proxy_url); };
  d.Timeout = 200ms;
  auto c = transport::DialWebSocket(TargetURL(), {}, d);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Contains(c.error().Message(), "dial timed out")) << c.error().Message();
}

}  // namespace
