#include "client/dispatch/task_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace client {
namespace {

// The last reference to a pool's owner may go inside one of its own tasks:
// the pool is destroyed on its own worker. Queued tasks are dropped, and
// the worker finishes without touching the freed pool (the sanitizers watch
// that part).
TEST(TaskPoolTest, ATaskMayDestroyThePoolItRunsOn) {
  auto holder = std::make_shared<std::unique_ptr<TaskPool>>(std::make_unique<TaskPool>(1));
  std::promise<void> gate, ended;
  bool queued_ran = false;
  ASSERT_TRUE((*holder)->Submit([holder, gate = gate.get_future().share(), &ended] {
    gate.wait();
    holder->reset();
    ended.set_value();
  }));
  ASSERT_TRUE((*holder)->Submit([&queued_ran] { queued_ran = true; }));
  gate.set_value();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*holder, nullptr);
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace client
