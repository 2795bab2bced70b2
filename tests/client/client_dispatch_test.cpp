// The handler queue: one node at a time in arrival order, slow handlers, and
// a full queue.
#include <atomic>

#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"

namespace clienttest {
namespace {

// Each test registers handlers on a client, logs in, lets the simulated service send nodes, and
// then checks what the handlers recorded. Seq reads the number that the sending loops put into
// attribute n; a node without it gives -1, which matches no expected position. The handlers
// capture locals of the test, so the Stopper is declared after those locals and destroys the
// client before they go.
int Seq(const binary::Node& n) {
  const binary::Value* v = n.Attrs.Find("n");
  return v && v->AsString() ? std::stoi(*v->AsString()) : -1;
}

TEST_F(ClientFixture, SlowHandlerIsLeftRunningAfterTheWaitLimit) {
  client = MakeClient();
  client->Timings.SlowHandlerWarning = 50ms;
  client->Timings.HandlerWaitLimit = 200ms;
  std::atomic<bool> slow_done{false};
  // Starts true so that the test also fails if the second handler never ran.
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
  // This line is written once the handler has returned, so it has to be polled for; only the
  // leading digit of the 700 ms run is fixed.
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Node handling took 7"); }));
  EXPECT_TRUE(logs->Contains("for <slow/>"));
}

TEST_F(ClientFixture, NodesAreHandledOneAtATimeInOrder) {
  client = MakeClient();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto stop = StopAtExit();
  client->setNodeHandler("seq", [&](const binary::Node& n) {
    // fetch_add returns the count before the increment, so anything but 0 means another handler is
    // still inside. The 1 ms sleep widens the window for an overlap.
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
    // Waiting gives up mu, so the test can set release; once it is set, later nodes pass without
    // blocking.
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
  // The log no longer promises an order, yet here arrival order must survive the overflow. The
  // assert stops at the first mismatch instead of reporting up to 2348 of them.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
}

}  // namespace
}  // namespace clienttest
