/*
 * Exercises Channel as a bounded queue and, with capacity 0, as a direct hand-over between two
 * threads. Senders and receivers are made to stop waiting through closing, cancelling, a deadline
 * or a time limit, and the returned status tells these apart. Items already queued must survive
 * both a close and a receiver that gives up.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(4), ChanStatus::kFull);
  // Closing refuses new items but keeps queued ones: 1, 2 and 3 still come out in order, and only
  // then does Recv return nullopt.
  ch.Close();
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, HandOverWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kFull);  // nobody receiving
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  // Gives the sender time to block; sent must still be false because Send returns only after a
  // receiver takes the item.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, HandOverSendGivesUpAndWithdraws) {
  Channel<int> ch(0);
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Send(ctx, 1), ChanStatus::kCanceled);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // the item did not stay behind
}

TEST(Channel, RecvWaitsOnContextDeadlineAndClose) {
  Channel<int> ch(1);
  int out = 0;
  // The call's own limit reports kTimeout, while an ended context reports kCanceled.
  EXPECT_EQ(ch.RecvFor(Context::Background(), out, 10ms), ChanStatus::kTimeout);

  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(ch.Recv(ctx, out), ChanStatus::kCanceled);
  t.join();

  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  EXPECT_EQ(ch.Recv(Context::Background(), out), ChanStatus::kClosed);
  c.join();
}

// A receiver whose context has ended takes nothing, even with items queued:
// they stay for the next receiver.
TEST(Channel, RecvWithEndedContextLeavesQueuedItems) {
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  Context expired = Context::WithDeadline(Context::Background(), Clock::now() - 1ms);
  for (const Context& ctx : {cancelled, expired}) {
    Channel<int> ch(2);
    ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);
    ch.Close();  // closed and not yet drained: still no hand-over
    int out = 0;
    EXPECT_EQ(ch.Recv(ctx, out), ChanStatus::kCanceled);
    // The one-hour limit would stall the test if the context were not checked before waiting.
    EXPECT_EQ(ch.RecvFor(ctx, out, 1h), ChanStatus::kCanceled);
    EXPECT_EQ(ch.TryRecv(), 1);
  }
}

// Each value encodes its sender: 2005 is item 5 of producer 2. Order is promised per producer, not
// between them.
TEST(Channel, ManyProducersOneConsumer) {
  Channel<int> ch(4);
  std::vector<std::thread> producers;
  producers.reserve(4);
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < 1000; ++i) ch.Send(p * 1000 + i);
    });
  }
  // Starts at -1 so that item 0 of each producer passes the greater-than check.
  std::vector<int> last(4, -1);
  for (int n = 0; n < 4000; ++n) {
    int v = *ch.Recv();
    int p = v / 1000;
    EXPECT_GT(v % 1000, last[p]);  // per-producer order holds
    last[p] = v % 1000;
  }
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace util
