// The proxy chosen from the environment for the WebSocket dial.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/client.h"

namespace {

// Sets the proxy variables for one test and restores them afterwards.
class ProxyEnv : public ::testing::Test {
 protected:
  // Both spellings of each variable are cleared, since one left over from the machine running the
  // tests could change the choice under test.
  static constexpr const char* kVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                          "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // No value means the variable was unset before the test, so it is removed again instead of
      // being set to an empty string.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnv, ChoosesBySchemeAndHonoursNoProxy) {
  setenv("HTTPS_PROXY", "proxy.example:3128", 1);
  setenv("http_proxy", "http://plain.example:8080", 1);
  // The list mixes a bare name, a name with a leading dot after a space, and a name tied to a
  // port.
  setenv("NO_PROXY", "internal.example, .corp.example,media.example:8443", 1);
  struct Case {
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {"wss://web.whatsapp.com/ws/chat", "http://proxy.example:3128"},
      {"ws://chat.example/ws/chat", "http://plain.example:8080"},
      {"wss://internal.example/ws/chat", ""},
      {"wss://a.internal.example/ws/chat", ""},
      {"wss://x.corp.example/ws/chat", ""},
      {"wss://media.example:8443/ws", ""},
      {"wss://media.example/ws", "http://proxy.example:3128"},
      {"wss://notinternal.example/ws", "http://proxy.example:3128"},
      // Loopback is never proxied: the simulator must stay reachable.
      {"ws://127.0.0.1:4000/ws/chat", ""},
      {"ws://localhost:4000/ws/chat", ""},
      {"ws://[::1]:4000/ws/chat", ""},
  };
  for (const Case& c : cases) {
    auto p = client::ProxyFromEnvironment(c.url);
    ASSERT_TRUE(p.ok()) << c.url;
    EXPECT_EQ(*p, c.proxy) << c.url;
  }
  // Replaces the earlier list, so the same URL that was proxied in the table now goes direct.
  setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(*client::ProxyFromEnvironment("wss://web.whatsapp.com/ws/chat"), "");
}

TEST_F(ProxyEnv, NoVariablesMeansDirect) {
  EXPECT_EQ(*client::ProxyFromEnvironment("wss://web.whatsapp.com/ws/chat"), "");
  // ALL_PROXY serves as the fallback when no variable for the scheme is set, and its own scheme is
  // kept.
  setenv("ALL_PROXY", "socks5://s.example:1080", 1);
  EXPECT_EQ(*client::ProxyFromEnvironment("wss://web.whatsapp.com/ws/chat"), "socks5://s.example:1080");
  EXPECT_FALSE(client::ProxyFromEnvironment("not a url").ok());
}

}  // namespace
