// Connecting and reconnecting when the network, the service or the
// operator gets in the way: dead sockets, configuration errors, proxy
// secrets, "Stop" during a back-off or a hanging dial, repeated drops and a
// failed reconnect after 515.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "tests/client/client_test_support.h"

namespace clienttest {
namespace {

// A TCP port that accepts connections and never says anything: a service
// that hangs in the WebSocket upgrade.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/ws/chat", port_); }
  // Takes the client's connection and reads its whole upgrade request: the
  // client is then waiting for an answer that never comes.
  bool WaitForUpgradeRequest(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    peer_ = ::accept(fd_, nullptr, nullptr);
    if (peer_ < 0) return false;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd q{peer_, POLLIN, 0};
      if (::poll(&q, 1, static_cast<int>(limit.count())) != 1) return false;
      const ssize_t n = ::read(peer_, buf, sizeof buf);
      if (n <= 0) return false;
      request.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// A port nothing listens on (a moment ago a service did).
std::string ClosedPortURL() {
  auto other = wasim::Service::Start({});
  EXPECT_TRUE(other.ok());
  return (*other)->URL();
}

TEST_F(ClientFixture, ConnectionClosedBeforeTheNoiseSocketTookOverIsAFailedConnect) {
  client = MakeClient();
  std::atomic<int> hooked{0};
  // The first connection closes right after the handshake's last message,
  // before anybody listens for its close.
  client->afterHandshakeSentHook = [&](transport::FrameSocket& fs) {
    if (hooked.fetch_add(1) == 0) fs.Close(0);
  };
  util::Error err = client->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(client::IsNetworkError(err)) << err.Message();
  EXPECT_FALSE(client->IsConnected());

  // As the first connect of a client that retries in the background, the
  // retry logs in.
  client->InitialAutoReconnect = true;
  hooked = 0;
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(rec->Wait(kConnected));
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientFixture, OnlyNetworkFailuresAreRetriedInTheBackground) {
  const std::string closed = ClosedPortURL();
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
    bool network;
  };
  const Case cases[] = {
      {"malformed address", "ws://127.0.0.1:99999/ws/chat", "", false},
      {"unsupported proxy", service->URL(), "http://proxy.example:3128", false},
      {"nothing listens", closed, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = MakeClient();
    client->WebSocketURL = c.url;
    if (!c.proxy.empty()) {
      client->SetProxy(
          [p = c.proxy](const std::string&) -> util::Result<std::string> { return p; });
    }
    util::Error err = client->Connect();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(client::IsNetworkError(err), c.network) << err.Message();

    // Retried in the background only when the network failed.
    client->InitialAutoReconnect = true;
    client->AutoReconnectHook = [](const util::Error&) { return false; };
    EXPECT_EQ(client->Connect().ok(), c.network);
    client.reset();
  }
}

TEST_F(ClientFixture, ProxyPasswordsStayOutOfErrorsAndLogs) {
  client = MakeClient();
  client->SetProxy([](const std::string&) -> util::Result<std::string> {
    return std::string("http://alice:S3cretPass@127.0.0.1:3128");
  });
  util::Error err = client->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().find("S3cretPass"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("alice"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("127.0.0.1:3128"), std::string::npos) << err.Message();
  EXPECT_FALSE(logs->Contains("S3cretPass"));

  EXPECT_EQ(transport::RedactURL("http://alice:S3cretPass@host:3128/x?y"), "http://host:3128/x?y");
  EXPECT_EQ(transport::RedactURL("socks5://u@h"), "socks5://h");
  EXPECT_EQ(transport::RedactURL("http://host:3128/a@b"), "http://host:3128/a@b");
}

TEST_F(ClientFixture, DisconnectEndsAReconnectWaitingInItsBackOff) {
  client = MakeClient();
  client->Timings.ReconnectBackoffStep = 300ms;
  ConnectAndLogin();
  client->AutoReconnectErrors = 1;  // the next attempt waits one step
  service->DropConnection();
  ASSERT_TRUE(rec->Wait(kDisconnected));
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Automatically reconnecting after 300ms"); }));
  client->Disconnect();                // the operator pressed "Stop" during the wait
  std::this_thread::sleep_for(900ms);  // three back-off steps
  EXPECT_EQ(service->Handshakes(), 1);
  EXPECT_FALSE(client->IsConnected());

  // A later Connect works and reconnects normally again.
  ConnectAndLogin();
  service->DropConnection();
  ASSERT_TRUE(rec->Wait(kConnected, 3));
}

TEST_F(ClientFixture, DisconnectAbortsADialThatHangs) {
  SilentListener silent;
  client = MakeClient();
  client->WebSocketURL = silent.URL();
  auto connecting = std::async(std::launch::async, [&] { return client->Connect(); });
  // The dial holds the connection lock while it waits for the upgrade.
  ASSERT_TRUE(silent.WaitForUpgradeRequest(10s));
  ASSERT_EQ(connecting.wait_for(0ms), std::future_status::timeout);
  auto start = util::Clock::now();
  client->Disconnect();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(util::Clock::now() - start, 5s);
  util::Error err = connecting.get();
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientFixture, ADialThatHangsTimesOutAsANetworkFailure) {
  SilentListener silent;
  client = MakeClient();
  client->WebSocketURL = silent.URL();
  transport::WSDialer dialer;
  dialer.Timeout = 200ms;
  client->SetWSDialer(dialer);
  util::Error err = client->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(client::IsNetworkError(err)) << err.Message();
  EXPECT_NE(err.Message().find("dial timed out"), std::string::npos) << err.Message();
}

TEST_F(ClientFixture, RepeatedDropsKeepBackingOffUnlessTheConnectionWasStable) {
  struct Case {
    std::string name;
    util::Duration stable;
    int expected_errors;
  };
  // Three drops of a connection that had just logged in each add a step;
  // a connection counted as stable starts again at no delay.
  const Case cases[] = {{"short-lived", 60s, 3}, {"stable", 0s, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = std::make_shared<EventRecorder>();
    client = MakeClient();
    client->Timings.ReconnectBackoffStep = 10ms;
    client->Timings.StableConnection = c.stable;
    ConnectAndLogin();
    for (size_t i = 1; i <= 3; ++i) {
      service->DropConnection();
      ASSERT_TRUE(rec->Wait(kConnected, i + 1));
    }
    EXPECT_EQ(client->AutoReconnectErrors.load(), c.expected_errors);
    client.reset();
  }
}

TEST_F(ClientFixture, AFailedReconnectAfter515IsRetried) {
  client = MakeClient();
  std::atomic<int> handshakes{0};
  // The reconnect the service asks for fails once.
  client->afterHandshakeSentHook = [&](transport::FrameSocket& fs) {
    if (handshakes.fetch_add(1) == 1) fs.Close(0);
  };
  ConnectAndLogin();
  ASSERT_OK(service->SendStreamError("515"));
  ASSERT_TRUE(rec->Wait(kConnected, 2)) << "the failed reconnect was not retried";
  EXPECT_TRUE(logs->Contains("Failed to reconnect after 515 code"));
  EXPECT_EQ(handshakes.load(), 3);
}

}  // namespace
}  // namespace clienttest
