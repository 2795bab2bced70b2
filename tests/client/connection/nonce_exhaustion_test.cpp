// A connection whose write counter reaches its end is closed and replaced by
// the usual reconnect, with fresh keys and counters.
#include <gtest/gtest.h>

#include "socket/noise_transport.h"
#include "tests/client/client_test_support.h"

namespace {

using namespace clienttest;

class NonceExhaustionTest : public ClientFixture {};

TEST_F(NonceExhaustionTest, ReconnectsWithFreshCountersBeforeTheNonceWraps) {
  client = MakeClient();
  auto stop = StopAtExit();
  ConnectAndLogin();
  auto first = client->currentSocket();
  ASSERT_NE(first, nullptr);
  first->SetCountersForTest(transport::kNonceCount - 1, 0);
  // Takes the last nonce; the connection closes right after it.
  (void)client->sendNode(
      binary::Node{"presence", {{"type", "available"}}, {}});  // outcome checked below
  ASSERT_TRUE(rec->Wait(kDisconnected)) << "no Disconnected event";
  ASSERT_TRUE(rec->Wait(kConnected, 2)) << "no reconnect";
  EXPECT_TRUE(logs->Contains("Noise write counter exhausted, closing the connection"));
  auto second = client->currentSocket();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_LT(second->WriteCounter(), 1000u);
  EXPECT_FALSE(first->IsConnected());
}

}  // namespace
