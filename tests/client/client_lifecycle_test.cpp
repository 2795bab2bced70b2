// Connecting, losing and ending connections against wasim.
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"

namespace clienttest {
namespace {

// Drives a client through connecting, dropped connections, stream errors, login failures and
// logout, and judges the outcome mainly from the service's handshake count, the recorded events
// and the container's deletions. One handshake means the client did not connect again, two mean
// that it did. To show that something did not happen, tests sleep past several 100 ms back-off
// steps before they count. IsIQ picks a request by its xmlns for the service's node searches and
// is false when the attribute is missing or not a string.
bool IsIQ(const binary::Node& n, const std::string& xmlns) {
  if (n.Tag != "iq") return false;
  const binary::Value* v = n.Attrs.Find("xmlns");
  return v && v->AsString() && *v->AsString() == xmlns;
}

TEST_F(ClientFixture, ConnectTwiceFailsAndKeepsTheConnection) {
  client = MakeClient();
  ConnectAndLogin();
  util::Error err = client->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "websocket is already connected");
  EXPECT_TRUE(err.Is(client::ErrAlreadyConnected()));
  EXPECT_TRUE(client->IsConnected());
  // Still one handshake: the second Connect was refused before it reached the service.
  EXPECT_EQ(service->Handshakes(), 1);
  // The login sends the paired device's identity and the post-login
  // passive request goes out.
  auto login = service->LastLogin();
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE(login->IsRegistration());
  EXPECT_EQ(login->username, 6281234567890ull);
  EXPECT_EQ(login->device, 7u);
  // Waits because the request may reach the service only after the client has emitted Connected.
  EXPECT_TRUE(service->WaitForNode([](const binary::Node& n) { return IsIQ(n, "passive"); }, 5s));
}

TEST_F(ClientFixture, SuccessStoresTheLIDAndItsMapping) {
  client = MakeClient();
  ConnectAndLogin();
  types::JID lid = client->Store->GetLID();
  EXPECT_EQ(lid, types::NewJID("6281234567890", types::kHiddenUserServer));
  // The fields are read directly here, so the test takes the container's lock itself. Nothing is
  // polled, so the device and the mapping must be stored before Connected is emitted.
  std::lock_guard<std::mutex> lk(container->mu);
  EXPECT_EQ(container->puts, 1);
  ASSERT_EQ(container->mappings.size(), 1u);
  EXPECT_EQ(container->mappings[0].first, lid);
  EXPECT_EQ(container->mappings[0].second, client->Store->GetJID());
}

TEST_F(ClientFixture, RemoteCloseOfPairedDeviceEmitsDisconnectedAndReconnects) {
  client = MakeClient();
  ConnectAndLogin();
  service->DropConnection();
  ASSERT_TRUE(rec->Wait(kDisconnected));
  // The recorder counts from the start of the test, so 2 means one further login after the drop.
  ASSERT_TRUE(rec->Wait(kConnected, 2)) << "no second login";
  EXPECT_EQ(service->Handshakes(), 2);
  EXPECT_TRUE(client->IsConnected());
  // The connection dropped right after its login, so the back-off is kept
  // (it clears once a connection stays up for Timings.StableConnection).
  EXPECT_EQ(client->AutoReconnectErrors.load(), 1);
}

TEST_F(ClientFixture, RemoteCloseOfUnpairedDeviceDoesNotReconnect) {
  client = MakeClient(/*paired=*/false);
  // ConnectAndLogin would not do here: it waits for a Connected event, which belongs to a login,
  // while an unpaired client only registers. The handshake is awaited instead.
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(service->WaitHandshakes(1, 5s));
  EXPECT_TRUE(service->LastLogin()->IsRegistration());
  service->DropConnection();
  ASSERT_TRUE(rec->Wait(kDisconnected));
  std::this_thread::sleep_for(600ms);  // several back-off steps
  EXPECT_EQ(service->Handshakes(), 1);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientFixture, DisconnectEmitsNothingAndDoesNotReconnect) {
  client = MakeClient();
  ConnectAndLogin();
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  // Waits until the service has seen the close too, so the sleep that follows covers only time
  // after it.
  ASSERT_TRUE(Eventually([&] { return service->Current() == nullptr; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec->Count(kDisconnected), 0u);
  // An orderly end is no read error.
  EXPECT_FALSE(logs->Contains("Error reading from websocket"));
  EXPECT_EQ(service->Handshakes(), 1);
  // A later Connect works again.
  ConnectAndLogin();
  EXPECT_EQ(service->Handshakes(), 2);
}

TEST_F(ClientFixture, StreamError515Reconnects) {
  client = MakeClient();
  ConnectAndLogin();
  ASSERT_OK(service->SendStreamError("515"));
  ASSERT_TRUE(rec->Wait(kConnected, 2));
  EXPECT_EQ(service->Handshakes(), 2);
  EXPECT_EQ(rec->Count(kDisconnected), 0u);
  EXPECT_TRUE(logs->Contains("Got 515 code, reconnecting..."));
}

TEST_F(ClientFixture, StreamError515AfterPairingLogsIn) {
  client = MakeClient(/*paired=*/false);
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(service->WaitHandshakes(1, 5s));
  EXPECT_TRUE(service->LastLogin()->IsRegistration());
  // Pairing gave the device its JID meanwhile; the service then asks for a
  // new login with 515.
  client->Store->SetID(types::NewADJID("6289876543210", 0, 4));
  ASSERT_OK(service->SendStreamError("515"));
  // One Connected is enough, as the registration connection emitted none. The second handshake
  // must take its identity from the store again, since SetID is the only thing that changed.
  ASSERT_TRUE(rec->Wait(kConnected));
  EXPECT_EQ(service->Handshakes(), 2);
  auto login = service->LastLogin();
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE(login->IsRegistration());
  EXPECT_EQ(login->username, 6289876543210ull);
  EXPECT_EQ(login->device, 4u);
}

TEST_F(ClientFixture, StreamError515WithLoginReconnectDisabledEmitsManualLoginReconnect) {
  client = MakeClient();
  client->DisableLoginAutoReconnect = true;
  ConnectAndLogin();
  ASSERT_OK(service->SendStreamError("515"));
  ASSERT_TRUE(rec->Wait("*events.ManualLoginReconnect"));
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_EQ(service->Handshakes(), 1);
}

TEST_F(ClientFixture, ReplacedEmitsStreamReplacedWithoutReconnect) {
  client = MakeClient();
  ConnectAndLogin();
  ASSERT_OK(service->SendStreamError("", "replaced"));
  ASSERT_TRUE(rec->Wait("*events.StreamReplaced"));
  // On its own this drop would make a paired client emit Disconnected and reconnect; the replaced
  // error before it must suppress both.
  service->DropConnection();
  ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rec->Count(kDisconnected), 0u);
  EXPECT_EQ(service->Handshakes(), 1);
  EXPECT_FALSE(client->IsLoggedIn());
}

TEST_F(ClientFixture, DeviceRemovedStreamErrorLogsOutAndDeletes) {
  client = MakeClient();
  ConnectAndLogin();
  ASSERT_OK(service->SendStreamError("401", "device_removed"));
  ASSERT_TRUE(rec->Wait("*events.LoggedOut"));
  auto lo = rec->LoggedOuts();
  ASSERT_EQ(lo.size(), 1u);
  // False because a stream error ended the session; a 401 sent as a failure gives true in
  // LoginFailureByReason.
  EXPECT_FALSE(lo[0].OnConnect);
  EXPECT_EQ(lo[0].Reason.Code(), 401);
  // The event goes out on its own task, before the store is deleted.
  EXPECT_TRUE(Eventually([&] { return container->Deletes() == 1; }));
  // RecordingContainer merely counts the deletion, so the JID has to be cleared outside the
  // container.
  EXPECT_TRUE(client->Store->GetJID().IsEmpty());
}

// The failure reasons that end the session and those left to the reconnect.
TEST_F(ClientFixture, LoginFailureByReason) {
  struct Case {
    int reason;
    const char* event;   // emitted for the failure
    bool reconnects;     // the following close reconnects
    bool deletes;        // the device is deleted
  };
  const Case cases[] = {
      {401, "*events.LoggedOut", false, true},
      {503, nullptr, true, false},
      {500, nullptr, true, false},
      {405, "*events.ClientOutdated", false, false},
      {418, "*events.ConnectFailure", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each reason gets a fresh service, recorder and container, so the counts below start at zero.
    // The first round tears down what gtest set up, and gtest tears down the last round.
    TearDown();
    SetUp();
    client = MakeClient();
    ConnectAndLogin();
    ASSERT_OK(service->SendFailure(c.reason));
    if (c.event) {
      ASSERT_TRUE(rec->Wait(c.event));
    }
    // The service closes the connection after a failure; the failure is
    // handled first.
    ASSERT_TRUE(Eventually([&] { return logs->Contains("connect failure"); }));
    service->DropConnection();
    if (c.reconnects) {
      ASSERT_TRUE(rec->Wait(kDisconnected));
      ASSERT_TRUE(rec->Wait(kConnected, 2));
      EXPECT_EQ(service->Handshakes(), 2);
    } else {
      ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(rec->Count(kDisconnected), 0u);
      EXPECT_EQ(service->Handshakes(), 1);
    }
    EXPECT_EQ(container->Deletes(), c.deletes ? 1 : 0);
    if (c.reason == 401) {
      auto lo = rec->LoggedOuts();
      ASSERT_EQ(lo.size(), 1u);
      EXPECT_TRUE(lo[0].OnConnect);
      EXPECT_EQ(lo[0].Reason.Code(), 401);
      EXPECT_TRUE(client->Store->GetJID().IsEmpty());
    }
  }
}

TEST_F(ClientFixture, LogoutWithoutJIDSendsNothing) {
  client = MakeClient(/*paired=*/false);
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(service->WaitHandshakes(1, 5s));
  util::Error err = client->Logout(util::Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "the store doesn't contain a device JID");
  std::this_thread::sleep_for(200ms);
  // The logout request uses the md namespace, as the next test shows; the sleep gives a stray one
  // time to arrive before the count.
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) { return IsIQ(n, "md"); }), 0u);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientFixture, LogoutRemovesTheCompanionAndDeletesTheDevice) {
  client = MakeClient();
  ConnectAndLogin();
  // Copied before Logout, which leaves the JID in the store empty.
  types::JID own = client->Store->GetJID();
  ASSERT_OK(client->Logout(util::Context::Background()));
  auto req = service->WaitForNode([](const binary::Node& n) { return IsIQ(n, "md"); }, 1s);
  ASSERT_TRUE(req.has_value());
  auto child = req->GetOptionalChildByTag("remove-companion-device");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(*child->Attrs.Find("jid")->AsJID(), own);
  EXPECT_EQ(*child->Attrs.Find("reason")->AsString(), "user_initiated");
  // Not polled: Logout must have deleted the device by the time it returns, whereas after a 401
  // stream error the deletion follows the event on another task.
  EXPECT_EQ(container->Deletes(), 1);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_TRUE(client->Store->GetJID().IsEmpty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec->Count(kDisconnected), 0u);
}

TEST_F(ClientFixture, InitialConnectNetworkFailure) {
  // A port that was free a moment ago: nothing listens there.
  std::string url;
  {
    auto other = wasim::Service::Start({});
    ASSERT_TRUE(other.ok());
    url = (*other)->URL();
  }
  client = MakeClient();
  client->WebSocketURL = url;
  util::Error err = client->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(client::IsNetworkError(err));
  // Without InitialAutoReconnect the failure goes back to the caller only, and no event is
  // emitted.
  EXPECT_EQ(rec->Count(kDisconnected), 0u);

  // With InitialAutoReconnect the failure is retried in the background,
  // the first time at once and then after one and two back-off steps.
  client->InitialAutoReconnect = true;
  client->Timings.ReconnectBackoffStep = 400ms;
  std::mutex mu;
  std::vector<util::TimePoint> attempts;
  // Declared after mu and attempts, which the hook captures, so the client and its retries end
  // before they are destroyed.
  auto stop = StopAtExit();
  client->AutoReconnectHook = [&](const util::Error&) {
    std::lock_guard<std::mutex> lk(mu);
    attempts.push_back(util::Clock::now());
    // The return value decides whether retrying goes on: the first two calls give true, the third
    // gives false and ends it at three attempts.
    return attempts.size() < 3;
  };
  auto start = util::Clock::now();
  EXPECT_OK(client->Connect());
  ASSERT_TRUE(rec->Wait(kDisconnected));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return attempts.size() == 3;
  }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_LT(attempts[0] - start, 400ms);
  // Only lower bounds are checked for the later gaps, since connecting adds time of its own. With
  // a 400 ms step the waits are 0, 400 and 800 ms.
  EXPECT_GE(attempts[1] - attempts[0], 400ms);
  EXPECT_GE(attempts[2] - attempts[1], 800ms);
  // The three background retries are counted; the initial failure inside Connect is not.
  EXPECT_EQ(client->AutoReconnectErrors.load(), 3);
}

}  // namespace
}  // namespace clienttest
