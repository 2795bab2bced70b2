// Logging in through an HTTP CONNECT proxy and a SOCKS5 proxy in front of
// wasim, and the errors a misconfigured proxy gives the client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/client/client_test_support.h"
#include "tests/socket/test_proxies.h"
#include "util/format.h"

namespace {

using namespace clienttest;
using Kind = testproxy::Proxy::Kind;

// Logs a client in to the simulated service with a test proxy in between, then looks at both ends:
// which target the proxy was asked for and which error the client reports. The fixture's helpers
// rename the service to wasim.test, give the proxy the address behind that name and fix the proxy
// the client uses. The URL and the proxy choice are set on a new client before it connects. In the
// two table tests each row has its own proxy, so its counts start from nothing, and the client is
// released before that proxy goes out of scope.
class ProxyLoginTest : public ClientFixture {
 protected:
  // The service under a name only the test proxies can resolve: a login
  // that works proves the name went to the proxy.
  std::string ServiceURLByName() const {
    std::string url = service->URL();
    const std::string ip = "127.0.0.1";
    url.replace(url.find(ip), ip.size(), "wasim.test");
    return url;
  }
  // "wasim.test:<port>", as the proxy is asked for it.
  std::string ServiceTarget() const {
    const std::string url = ServiceURLByName();
    const size_t start = url.find("wasim.test");
    return url.substr(start, url.find('/', start) - start);
  }

  static testproxy::Proxy::Options ProxyOptions(Kind kind, std::string user) {
    testproxy::Proxy::Options o;
    o.kind = kind;
    o.user = std::move(user);
    // The password is set even when the user is empty. Its space has to be written as %20 in a
    // proxy URL, so the cases with a password also cover the decoding.
    o.password = "s3cret pass";
    o.hosts["wasim.test"] = "127.0.0.1";
    return o;
  }

  void UseProxy(const std::string& url) {
    // The URL is captured by value because the callback outlives the argument. The callback
    // ignores the address it is given, so each dial gets this same proxy.
    client->SetProxy([url](const std::string&) { return util::Result<std::string>(url); });
  }
};

TEST_F(ProxyLoginTest, LogsInThroughEachKindOfProxy) {
  struct Case {
    const char* name;
    Kind kind;
    const char* user;
    const char* scheme;
    const char* userinfo;
  };
  const Case cases[] = {
      {"CONNECT", Kind::kConnect, "", "http", ""},
      {"CONNECT with basic auth", Kind::kConnect, "dave", "http", "dave:s3cret%20pass"},
      {"SOCKS5", Kind::kSOCKS5, "", "socks5h", ""},
      {"SOCKS5 with password", Kind::kSOCKS5, "dave", "socks5h", "dave:s3cret%20pass"},
  };
  auto stop = StopAtExit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testproxy::Proxy proxy(ProxyOptions(c.kind, c.user));
    client = MakeClient();
    client->WebSocketURL = ServiceURLByName();
    UseProxy(proxy.URL(c.scheme, c.userinfo));
    ConnectAndLogin();
    // Equality with a one-element list shows two things: the proxy was asked once, and for the
    // name instead of an address the client had looked up itself.
    EXPECT_EQ(proxy.Targets(), std::vector<std::string>{ServiceTarget()});
    client->Disconnect();
    client.reset();
  }
}

TEST_F(ProxyLoginTest, ProxyRefusalsAreClearAndNotRetried) {
  struct Case {
    const char* name;
    Kind kind;
    bool refuse;
    const char* scheme;
    const char* userinfo;
    const char* text;
  };
  const Case cases[] = {
      {"CONNECT, wrong password", Kind::kConnect, false, "http", "dave:wrong",
       "rejected the user name or password"},
      {"CONNECT, refused", Kind::kConnect, true, "http", "dave:s3cret%20pass",
       "refused the tunnel"},
      {"SOCKS5, wrong password", Kind::kSOCKS5, false, "socks5h", "dave:wrong",
       "rejected the user name or password"},
      {"SOCKS5, refused", Kind::kSOCKS5, true, "socks5h", "dave:s3cret%20pass",
       "refused the tunnel"},
  };
  auto stop = StopAtExit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = ProxyOptions(c.kind, "dave");
    opts.refuse = c.refuse;
    testproxy::Proxy proxy(opts);
    client = MakeClient();
    client->WebSocketURL = ServiceURLByName();
    UseProxy(proxy.URL(c.scheme, c.userinfo));
    util::Error err = client->Connect();
    ASSERT_FALSE(err.ok());
    // The expected text is built from the proxy URL without user info, so the message has to name
    // the proxy without its credentials.
    EXPECT_NE(err.Message().find(fmt::format("proxy \"{}\"", proxy.URL(c.scheme))),
              std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    // In the wrong-password rows "wrong" is the password that was sent, so this checks that the
    // error does not repeat it.
    EXPECT_EQ(err.Message().find("wrong"), std::string::npos) << err.Message();
    EXPECT_FALSE(client->IsConnected());
    // A configuration error: the client does not keep dialing.
    EXPECT_EQ(proxy.Accepted(), 1u);
    client.reset();
    // Counted again once the client is gone, to catch a dial made in the background after Connect
    // returned.
    EXPECT_EQ(proxy.Accepted(), 1u);
    EXPECT_TRUE(proxy.Targets().empty());
  }
}

// The proxy chosen from the environment carries the login; NO_PROXY sends
// the same address past it.
TEST_F(ProxyLoginTest, EnvironmentProxyAndNoProxyBypass) {
  // Restoring in the destructor covers the early return of a failed ASSERT too. An unset variable
  // is kept as nullopt, apart from one set to an empty string.
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    SavedEnv() {
      for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                            "all_proxy", "NO_PROXY", "no_proxy"}) {
        const char* old = std::getenv(v);
        saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        unsetenv(v);
      }
    }
    ~SavedEnv() {
      for (auto& [name, value] : saved) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
    }
  } env;
  auto stop = StopAtExit();
  testproxy::Proxy proxy(ProxyOptions(Kind::kSOCKS5, ""));
  // SetProxy is not called here, so the choice comes from the environment. The service has to go
  // by its wasim.test name for this, because loopback addresses are never proxied.
  setenv("http_proxy", proxy.URL("socks5h").c_str(), 1);
  client = MakeClient();
  client->WebSocketURL = ServiceURLByName();
  ConnectAndLogin();
  EXPECT_EQ(proxy.Targets().size(), 1u);
  client->Disconnect();
  client.reset();

  // Bypassed, the name is looked up here, where it does not exist.
  setenv("NO_PROXY", "example.org, .test", 1);
  client = MakeClient();
  client->WebSocketURL = ServiceURLByName();
  util::Error err = client->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().find("proxy"), std::string::npos) << err.Message();
  // Still the one target of the first login: the second client did not ask the proxy for anything.
  EXPECT_EQ(proxy.Targets().size(), 1u);
}

}  // namespace
