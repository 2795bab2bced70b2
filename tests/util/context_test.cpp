/*
 * Checks Context as a tree: cancelling or expiring a parent ends its descendants, while parents
 * and unrelated contexts carry on. Children also see the values of their ancestors. Waiting
 * threads and registered callbacks are how code learns that a context has ended, and Err tells
 * cancellation from an expired deadline.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/expect_ok.h"

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenOnly) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context other = Context::WithCancel(Context::Background());
  EXPECT_FALSE(grandchild.Done());
  EXPECT_OK(grandchild.Err());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(other.Done());
  // A child made from a cancelled parent starts cancelled.
  EXPECT_TRUE(Context::WithCancel(root).Done());
  // Cancelling a child leaves the parent alone.
  Context p = Context::WithCancel(Context::Background());
  Context c = Context::WithCancel(p);
  c.Cancel();
  EXPECT_FALSE(p.Done());
}

TEST(Context, DeadlineAndWait) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  auto start = Clock::now();
  ctx.Wait();
  // The bound is below 30 ms because the deadline started running slightly before start was read.
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  Context child = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // True means the context ended within the limit; the 10 s only bounds a failing run.
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Context, ValuesAndCallbacks) {
  // Keys are told apart by address, so two ints with equal values are still different keys.
  static int key1, key2;
  Context a = Context::WithValue(Context::Background(), &key1, std::make_shared<int>(7));
  Context b = Context::WithCancel(a);
  ASSERT_TRUE(b.Value(&key1));
  EXPECT_EQ(*std::static_pointer_cast<int>(b.Value(&key1)), 7);
  EXPECT_FALSE(b.Value(&key2));

  std::atomic<int> calls{0};
  b.OnCancel([&] { ++calls; });
  uint64_t removed = b.OnCancel([&] { calls += 100; });
  b.RemoveOnCancel(removed);
  b.Cancel();
  b.Cancel();
  // The removed callback would have added 100, and the second Cancel must not run the remaining
  // one again.
  EXPECT_EQ(calls, 1);
  b.OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace util
