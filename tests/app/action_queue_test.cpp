#include "app/action_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace app {
namespace {

// Holds the worker inside an action until released, so that clicks pile up
// behind it as they do while "Start" waits for a slow database.
class BusyWorker {
 public:
  explicit BusyWorker(ActionQueue& q) {
    std::shared_future<void> gate = release_.get_future().share();
    EXPECT_TRUE(q.Post("busy", [this, gate] {
      started_.set_value();
      gate.wait();
    }));
    started_.get_future().wait();
  }
  ~BusyWorker() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> started_, release_;
  bool released_ = false;
};

// Runs `clicks` from a helper thread while the worker is busy; true when
// they all returned before it was released. A Post that blocks fails the
// test instead of hanging it (the window thread would freeze the same way).
template <class F>
bool ClicksReturnWhileBusy(ActionQueue& q, F clicks) {
  BusyWorker busy(q);
  auto posting = std::async(std::launch::async, clicks);
  bool returned = posting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  busy.Release();
  posting.wait();
  return returned;
}

TEST(ActionQueue, RepeatedClicksWhileBusyAreCoalescedWithoutBlocking) {
  ActionQueue q;
  int starts = 0;
  std::vector<bool> accepted;
  EXPECT_TRUE(ClicksReturnWhileBusy(q, [&] {
    for (int i = 0; i < 200; ++i) accepted.push_back(q.Post("Start", [&] { ++starts; }));
  })) << "Post blocked the window thread";
  q.Drain();
  EXPECT_EQ(starts, 1);
  ASSERT_EQ(accepted.size(), 200u);
  EXPECT_TRUE(accepted[0]);
  EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), 1);
}

TEST(ActionQueue, AlternatingClicksBeyondTheLimitAreDroppedInOrder) {
  ActionQueue q;
  std::string ran;
  int taken = 0;
  EXPECT_TRUE(ClicksReturnWhileBusy(q, [&] {
    for (int i = 0; i < 500; ++i) {
      bool stop = i % 2;
      taken += q.Post(stop ? "Stop" : "Start", [&ran, stop] { ran += stop ? 'S' : 's'; });
    }
  })) << "Post blocked the window thread";
  q.Drain();
  EXPECT_EQ(taken, static_cast<int>(ActionQueue::kMaxWaiting));
  std::string want;
  for (size_t i = 0; i < ActionQueue::kMaxWaiting; ++i) want += i % 2 ? 'S' : 's';
  EXPECT_EQ(ran, want);
}

TEST(ActionQueue, DistinctClicksRunInOrderAndTheQueueFinishesOnDestruction) {
  std::vector<std::string> ran;
  {
    ActionQueue q;
    for (const char* name : {"Start", "Stop", "Start", "Logout"}) {
      EXPECT_TRUE(q.Post(name, [&ran, name] { ran.push_back(name); }));
      q.Drain();  // each ran before the next click: nothing to coalesce
    }
    EXPECT_TRUE(q.Post("Stop", [&ran] { ran.push_back("Stop"); }));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"Start", "Stop", "Start", "Logout", "Stop"}));
}

}  // namespace
}  // namespace app
