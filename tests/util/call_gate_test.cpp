#include "util/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace util {
namespace {

// Close waits for a caller inside and turns later callers away; a caller
// that left does not hold it up.
TEST(CallGate, CloseWaitsForCallersInsideAndTurnsLaterOnesAway) {
  CallGate gate;
  ASSERT_TRUE(gate.Enter());
  gate.Leave();
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());
  gate.Leave();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  // Enter fails once Close has marked the gate; Close cannot have returned
  // then, as one caller is still inside.
  while (gate.Enter()) {
    gate.Leave();
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed.load());
  gate.Leave();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(gate.Enter());
}

}  // namespace
}  // namespace util
