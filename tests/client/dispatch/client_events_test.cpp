// Event handlers: order, removal, failing handlers, and the events of "ib"
// elements and unknown stream errors arriving over the connection.
#include <future>
#include <stdexcept>

#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"

namespace clienttest {
namespace {

// Registers lambdas on a client and checks which events reach them, in what order, and what is
// logged. Some tests call dispatchEvent without a connection, and it runs the handlers before it
// returns. Others log in to the simulated service and let it send nodes, so handlers run off the
// test thread and share locals under a mutex. Where StopAtExit() is declared after captured
// locals, its result is destroyed before them, so its cleanup runs while they still exist.
TEST_F(ClientFixture, ThrowingHandlerIsContained) {
  client = MakeClient();
  std::mutex mu;
  std::vector<std::string> seen;
  client->AddEventHandler([&](const events::Event& e) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(std::string("a:") + e.TypeName());
  });
  bool thrown = false;
  auto stop = StopAtExit();
  client->AddEventHandler([&](const events::Event& e) {
    // The flag limits the throw to the first KeepAliveRestored, so the second dispatch can show
    // that the handler after this one is reached again.
    if (events::Is<events::KeepAliveRestored>(e) && !thrown) {
      thrown = true;
      throw std::runtime_error("handler failed");
    }
  });
  client->AddEventHandler([&](const events::Event& e) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(std::string("c:") + e.TypeName());
  });
  // In the first dispatch a records, the second handler throws and c is skipped; in the second
  // both a and c record. That gives a, a, c: a failure ends the round for its own event but not
  // for later ones.
  client->dispatchEvent(events::KeepAliveRestored{});
  client->dispatchEvent(events::KeepAliveRestored{});
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"a:*events.KeepAliveRestored", "a:*events.KeepAliveRestored",
                                              "c:*events.KeepAliveRestored"}));
  }
  EXPECT_TRUE(logs->Contains("Event handler panicked while handling a *events.KeepAliveRestored: handler failed"));
  // The client goes on: it connects, logs in and answers requests.
  ConnectAndLogin();
  client::InfoQuery q;
  q.Namespace = "test:after";
  q.To = types::ServerJID();
  EXPECT_TRUE(client->sendIQ(q).ok());
}

TEST_F(ClientFixture, HandlersRunInOrderAndRemovalKeepsTheRest) {
  client = MakeClient();
  std::vector<int> calls;
  auto stop = StopAtExit();
  // No connection is opened in this test, so handlers run only inside dispatchEvent below and
  // calls needs no lock.
  uint32_t one = client->AddEventHandler([&](const events::Event&) { calls.push_back(1); });
  uint32_t two = client->AddEventHandler([&](const events::Event&) { calls.push_back(2); });
  client->AddEventHandler([&](const events::Event&) { calls.push_back(3); });
  EXPECT_GT(two, one);
  EXPECT_TRUE(client->RemoveEventHandler(two));
  // Removing the same id again finds nothing and returns false.
  EXPECT_FALSE(client->RemoveEventHandler(two));
  client->dispatchEvent(events::Connected{});
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  // Ids are unique across clients.
  auto other = client::NewClient(MakeDevice(true));
  EXPECT_GT(other->AddEventHandler([](const events::Event&) {}), one);
}

TEST_F(ClientFixture, HandlerMayRemoveItself) {
  client = MakeClient();
  auto stop = StopAtExit();
  int calls = 0;
  uint32_t id = 0;
  // Captured by reference because the id is known only after AddEventHandler returns; a copy would
  // still hold the initial 0.
  id = client->AddEventHandler([&](const events::Event&) {
    ++calls;
    EXPECT_TRUE(client->RemoveEventHandler(id));
  });
  // Run on another thread so a deadlock fails the test instead of hanging it.
  auto done = std::async(std::launch::async, [&] {
    client->dispatchEvent(events::Connected{});
    client->dispatchEvent(events::Connected{});
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "dispatching deadlocked on a handler removing itself";
  // The first dispatch counts 1 and removes the handler, so the second finds it gone. Once the
  // future is ready both dispatches have ended, so calls can be read without a lock.
  EXPECT_EQ(calls, 1);
}

TEST_F(ClientFixture, IBElementsEmitOfflineSyncEvents) {
  client = MakeClient();
  std::mutex mu;
  std::optional<events::OfflineSyncPreview> preview;
  std::optional<events::OfflineSyncCompleted> completed;
  auto stop = StopAtExit();
  client->AddEventHandler([&](const events::Event& e) {
    std::lock_guard<std::mutex> lk(mu);
    if (auto* p = events::As<events::OfflineSyncPreview>(e)) preview = *p;
    if (auto* c = events::As<events::OfflineSyncCompleted>(e)) completed = *c;
  });
  ConnectAndLogin();
  // unknown_child sits between known children to show that an unknown one does not stop those
  // after it. The preview's parts, 1 + 5 + 2 + 1, add up to its count of 9.
  ASSERT_OK(service->SendNode(binary::Node{"ib",
                                           {},
                                           binary::Nodes{
                                               binary::Node{"offline_preview",
                                                            {{"count", "9"},
                                                             {"appdata", "1"},
                                                             {"message", "5"},
                                                             {"notification", "2"},
                                                             {"receipt", "1"}},
                                                            {}},
                                               binary::Node{"unknown_child", {}, {}},
                                               binary::Node{"offline", {{"count", "9"}}, {}},
                                               binary::Node{"downgrade_webclient", {}, {}},
                                           }}));
  ASSERT_TRUE(rec->Wait("*events.OfflineSyncCompleted"));
  // downgrade_webclient is the last child, so with events dispatched in turn, seeing its event
  // means the handler above is done with the two offline events.
  ASSERT_TRUE(rec->Wait("*events.QRScannedWithoutMultidevice"));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_TRUE(preview && completed);
  EXPECT_EQ(preview->Total, 9);
  EXPECT_EQ(preview->AppDataChanges, 1);
  EXPECT_EQ(preview->Messages, 5);
  EXPECT_EQ(preview->Notifications, 2);
  EXPECT_EQ(preview->Receipts, 1);
  EXPECT_EQ(completed->Count, 9);
  // Preview before completion: both are dispatched on the handler task.
  auto names = rec->Names();
  auto p = std::find(names.begin(), names.end(), "*events.OfflineSyncPreview");
  auto c = std::find(names.begin(), names.end(), "*events.OfflineSyncCompleted");
  // This also fails when the preview is missing: find then gives end(), which is not less than c.
  EXPECT_LT(p, c);
}

TEST_F(ClientFixture, UnknownStreamErrorAndUnhandledNodes) {
  client = MakeClient();
  std::mutex mu;
  std::string code;
  auto stop = StopAtExit();
  client->AddEventHandler([&](const events::Event& e) {
    if (auto* se = events::As<events::StreamError>(e)) {
      std::lock_guard<std::mutex> lk(mu);
      code = se->Code;
    }
  });
  ConnectAndLogin();
  ASSERT_OK(service->SendNode(binary::Node{"ack", {{"id", "no-such-request"}}, {}}));
  ASSERT_OK(service->SendNode(binary::Node{"mystery", {}, {}}));
  // Sent last, so that once its code arrives the two nodes before it have been dealt with and the
  // log checks below are final.
  ASSERT_OK(service->SendStreamError("999"));
  // The recorder runs before this test's handler, so wait for the latter.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return code == "999";
  }));
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_TRUE(logs->Contains("Unknown stream error: <stream:error code=\"999\"/>"));
  EXPECT_TRUE(logs->Contains("Didn't handle WhatsApp node mystery"));
  // An ack that matches no pending request is dropped quietly, while the mystery node is logged as
  // unhandled.
  EXPECT_FALSE(logs->Contains("Didn't handle WhatsApp node ack"));
}

}  // namespace
}  // namespace clienttest
