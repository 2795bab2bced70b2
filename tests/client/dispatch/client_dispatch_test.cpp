// The handler queue: one node at a time in arrival order (across
// connections too), slow handlers, a full queue, and "iq" elements without
// a waiter.
#include <atomic>

#include "binary/codec.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"
#include "util/format.h"

namespace clienttest {
namespace {

int Seq(const binary::Node& n) {
  const binary::Value* v = n.Attrs.Find("n");
  return v && v->AsString() ? std::stoi(*v->AsString()) : -1;
}

binary::Node SeqNode(int i) { return binary::Node{"seq", {{"n", std::to_string(i)}}, {}}; }

// A gate that test handlers and hooks wait at until the test opens it; it
// opens by itself when the test ends, so no blocked task outlives the test.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(ClientFixture, SlowHandlerIsLeftRunningAfterTheWaitLimit) {
  client = MakeClient();
  client->Timings.SlowHandlerWarning = 50ms;
  client->Timings.HandlerWaitLimit = 200ms;
  std::atomic<bool> slow_done{false};
  std::atomic<bool> slow_done_when_next_ran{true};
  auto stop = StopAtExit();
  client->setNodeHandler("slow", [&](const binary::Node&) {
    std::this_thread::sleep_for(700ms);
    slow_done = true;
  });
  client->setNodeHandler("next", [&](const binary::Node&) { slow_done_when_next_ran = slow_done.load(); });
  ConnectAndLogin();
  ASSERT_OK(service->SendNode(binary::Node{"slow", {}, {}}));
  ASSERT_OK(service->SendNode(binary::Node{"next", {}, {}}));
  ASSERT_TRUE(Eventually([&] { return slow_done.load(); }));
  EXPECT_FALSE(slow_done_when_next_ran.load());
  EXPECT_TRUE(logs->Contains("Node handling is taking long for <slow/> - continuing in background"));
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Node handling took 7"); }));
  EXPECT_TRUE(logs->Contains("for <slow/>"));
}

// The worker left behind with a slow handler takes no node once that
// handler ends: the nodes after it stay with the worker that took over,
// one at a time and in order.
TEST_F(ClientFixture, AbandonedHandlerTakesNoMoreNodes) {
  client = MakeClient();
  client->Timings.HandlerWaitLimit = 100ms;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, slow_done{false};
  auto stop = StopAtExit();
  Gate slow_gate;  // opened before the client goes
  client->setNodeHandler("slow", [&](const binary::Node&) {
    slow_gate.Wait();
    slow_done = true;
  });
  client->setNodeHandler("seq", [&](const binary::Node& n) {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(Seq(n));
    running.fetch_sub(1);
  });
  ConnectAndLogin();
  ASSERT_OK(service->SendNode(binary::Node{"slow", {}, {}}));
  ASSERT_OK(service->SendNode(SeqNode(0)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == 1;
  }));
  slow_gate.Open();
  ASSERT_TRUE(Eventually([&] { return slow_done.load(); }));
  constexpr int kCount = 200;
  for (int i = 1; i < kCount; ++i) ASSERT_OK(service->SendNode(SeqNode(i)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == kCount;
  }));
  EXPECT_FALSE(overlapped.load());
  std::lock_guard<std::mutex> lk(mu);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(
      logs->Contains("Node handling is taking long for <slow/> - continuing in background"));
}

TEST_F(ClientFixture, NodesAreHandledOneAtATimeInOrder) {
  client = MakeClient();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto stop = StopAtExit();
  client->setNodeHandler("seq", [&](const binary::Node& n) {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(1ms);
    {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(Seq(n));
    }
    running.fetch_sub(1);
  });
  ConnectAndLogin();
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_OK(service->SendNode(binary::Node{"seq", {{"n", std::to_string(i)}}, {}}));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == kCount;
  }));
  EXPECT_FALSE(overlapped.load());
  std::lock_guard<std::mutex> lk(mu);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ClientFixture, FullHandlerQueueLosesNothing) {
  client = MakeClient();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> order;
  auto stop = StopAtExit();
  client->setNodeHandler("flood", [&](const binary::Node& n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    order.push_back(Seq(n));
  });
  ConnectAndLogin();
  // The first node blocks the loop; 2048 fill the queue; the rest overflow.
  constexpr int kCount = 2048 + 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_OK(service->SendNode(binary::Node{"flood", {{"n", std::to_string(i)}}, {}}));
  }
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Handler queue is full, message ordering is no longer guaranteed"); }));
  // Requests are still answered while the handlers are stuck: answers do
  // not go through the queue.
  client::InfoQuery q;
  q.Namespace = "test:during-flood";
  q.To = types::ServerJID();
  q.Timeout = 5s;
  EXPECT_TRUE(client->sendIQ(q).ok());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == kCount;
  }, 30s));
  std::lock_guard<std::mutex> lk(mu);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
}

// The overflow drain holds the node it is putting on the queue when room
// appears; a node arriving at that moment goes behind it, not ahead.
TEST_F(ClientFixture, OverflowDrainIsNotOvertaken) {
  client = MakeClient();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> drain_waiting{false};
  auto stop = StopAtExit();
  Gate drain_gate;  // opened before the client goes
  client->setNodeHandler("seq", [&](const binary::Node& n) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(Seq(n));
  });
  client->beforeOverflowSend = [&] {
    if (drain_waiting.exchange(true)) return;
    drain_gate.Wait();
  };
  // No connection yet, so no loop takes nodes: 2048 fill the queue and the
  // next one overflows; the drain takes it and stops before its send.
  constexpr int kQueueSize = 2048;
  for (int i = 0; i <= kQueueSize; ++i) client->handleFrame(binary::Marshal(SeqNode(i)));
  ASSERT_TRUE(Eventually([&] { return drain_waiting.load(); }));
  // The connection's loop makes room ...
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !order.empty();
  }));
  // ... and a node arrives while the drain still holds its node.
  client->handleFrame(binary::Marshal(SeqNode(kQueueSize + 1)));
  drain_gate.Open();
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        return order.size() == kQueueSize + 2;
      },
      30s));
  std::lock_guard<std::mutex> lk(mu);
  for (int i = 0; i < kQueueSize + 2; ++i) ASSERT_EQ(order[i], i);
}

// A handler still running when its connection ends keeps its turn: the next
// connection's loop handles the following nodes only after it.
TEST_F(ClientFixture, HandlerRunningWhenTheConnectionEndsKeepsItsTurn) {
  client = MakeClient();
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_done{false};
  std::atomic<int> next_saw_slow_done{-1};
  auto stop = StopAtExit();
  Gate slow_gate;  // opened before the client goes
  client->setNodeHandler("slow", [&](const binary::Node&) {
    slow_started = true;
    slow_gate.Wait();
    slow_done = true;
  });
  client->setNodeHandler(
      "next", [&](const binary::Node&) { next_saw_slow_done = slow_done.load() ? 1 : 0; });
  ConnectAndLogin();
  ASSERT_OK(service->SendNode(binary::Node{"slow", {}, {}}));
  ASSERT_OK(service->SendNode(binary::Node{"next", {}, {}}));
  ASSERT_TRUE(Eventually([&] { return slow_started.load(); }));
  // "next" must have arrived (and be queued behind "slow") before the
  // connection ends; a node still on the wire would be lost with it.
  ASSERT_TRUE(Eventually([&] { return logs->Contains("<next/>"); }));
  client->Disconnect();
  ASSERT_OK(client->Connect());
  EXPECT_TRUE(Eventually(
      [&] { return logs->Contains("Waiting for the previous handler queue loop to finish"); }));
  slow_gate.Open();
  ASSERT_TRUE(Eventually([&] { return next_saw_slow_done.load() != -1; }));
  EXPECT_EQ(next_saw_slow_done.load(), 1);
  // The login of the new connection, queued behind them, is handled too.
  EXPECT_TRUE(rec->Wait(kConnected, 2));
}

// A handler runs where its frame was read, yet may wait for an answer that
// arrives after its node: the socket reads on while it waits. The node read
// meanwhile waits for that handler to end.
TEST_F(ClientFixture, HandlerWaitingForAnAnswerLetsReadingGoOnAndKeepsOrder) {
  client = MakeClient();
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> answered{false};
  auto stop = StopAtExit();
  client->setNodeHandler("first", [&](const binary::Node&) {
    {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back("first start");
    }
    // The service sent "second" before it sees this request, so the
    // answer comes after "second" on the stream.
    client::InfoQuery q;
    q.Namespace = "test:inside-handler";
    q.To = types::ServerJID();
    q.Timeout = 5s;
    answered = client->sendIQ(q).ok();
    std::lock_guard<std::mutex> lk(mu);
    order.push_back("first end");
  });
  client->setNodeHandler("second", [&](const binary::Node&) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back("second");
  });
  ConnectAndLogin();
  ASSERT_OK(service->SendNode(binary::Node{"first", {}, {}}));
  ASSERT_OK(service->SendNode(binary::Node{"second", {}, {}}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == 3;
  }));
  EXPECT_TRUE(answered.load());
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"first start", "first end", "second"}));
}

// An "iq" whose id has no waiter goes to the "iq" handler, which passes on
// only pairing elements from the server with exactly one child; the pairing
// handlers answer each request they take under its own id.
TEST_F(ClientFixture, IQWithoutWaiterReachesTheIQHandler) {
  client = MakeClient();
  auto stop = StopAtExit();
  ConnectAndLogin();
  auto iq = [](const char* id, const types::JID& from, binary::Nodes children) {
    return binary::Node{
        "iq", {{"id", id}, {"from", from}, {"type", "set"}, {"xmlns", "md"}}, std::move(children)};
  };
  const types::JID peer = types::NewJID("6281", types::kDefaultUserServer);
  const binary::Node pair_device{"pair-device", {}, {}};
  const binary::Node pair_success{"pair-success", {}, {}};
  for (const binary::Node& n :
       {iq("no-waiter-1", types::ServerJID(), {pair_device}), iq("from-peer", peer, {pair_device}),
        iq("two-children", types::ServerJID(), {pair_device, pair_success}),
        iq("unknown-child", types::ServerJID(), {binary::Node{"other", {}, {}}}),
        iq("no-waiter-2", types::ServerJID(), {pair_success})}) {
    ASSERT_OK(service->SendNode(n));
  }
  auto answered = [&](const char* id) {
    return service->CountNodes([id](const binary::Node& n) {
      const binary::Value* v = n.Attrs.Find("id");
      const std::string* s = v ? v->AsString() : nullptr;
      return n.Tag == "iq" && s && *s == id;
    });
  };
  // Nodes are handled in order: once the last one is answered, the others
  // were seen.
  ASSERT_TRUE(Eventually([&] { return answered("no-waiter-2") > 0; }));
  EXPECT_GT(answered("no-waiter-1"), 0u);
  EXPECT_EQ(answered("from-peer"), 0u);
  EXPECT_EQ(answered("two-children"), 0u);
  EXPECT_EQ(answered("unknown-child"), 0u);
}

}  // namespace
}  // namespace clienttest
