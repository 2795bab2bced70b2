// Keepalive pings: their interval, failures and recovery.
#include "tests/client/client_test_support.h"

namespace clienttest {
namespace {

// Checks keepalive in two ways: by drawing many intervals from the default timings, and by running
// a client with intervals of a few dozen milliseconds against a service that can stop answering
// pings. The connected tests set the timings before the login, switch the answers off and on
// again, and follow the effect through recorded events, log lines and the service's handshake
// count.
TEST(KeepAlive, DefaultIntervalStaysWithinBounds) {
  client::ClientTimings t;
  // Start at the opposite extremes, so the first draw replaces both.
  auto lo = std::chrono::milliseconds::max(), hi = std::chrono::milliseconds::min();
  for (int i = 0; i < 3000; ++i) {
    auto d = client::keepAliveInterval(t);
    ASSERT_GE(d, std::chrono::milliseconds(20000));
    ASSERT_LE(d, std::chrono::milliseconds(29999));
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Drawn over the whole range, not a fixed value.
  EXPECT_LT(lo, std::chrono::milliseconds(21000));
  EXPECT_GT(hi, std::chrono::milliseconds(29000));
}

// Checks each step before using it: the attribute may be absent, and its value may be of a kind
// that has no string.
bool IsPing(const binary::Node& n) {
  const binary::Value* v = n.Attrs.Find("xmlns");
  return n.Tag == "iq" && v && v->AsString() && *v->AsString() == "w:p";
}

TEST_F(ClientFixture, FailedPingsCountUpAndRecoveryIsReportedOnce) {
  client = MakeClient();
  client->Timings.KeepAliveIntervalMin = 30ms;
  client->Timings.KeepAliveIntervalMax = 40ms;
  client->Timings.KeepAliveResponseDeadline = 150ms;
  // An hour is far beyond the length of the test, so the failures are counted without leading to a
  // reconnect.
  client->Timings.KeepAliveMaxFailTime = std::chrono::hours(1);
  service->SetAnswerPings(false);
  ConnectAndLogin();
  ASSERT_TRUE(rec->Wait("*events.KeepAliveTimeout", 2));
  service->SetAnswerPings(true);
  ASSERT_TRUE(rec->Wait("*events.KeepAliveRestored"));
  // Several more successful pings change nothing.
  size_t pings = service->CountNodes(IsPing);
  ASSERT_TRUE(Eventually([&] { return service->CountNodes(IsPing) >= pings + 3; }));
  EXPECT_EQ(rec->Count("*events.KeepAliveRestored"), 1u);
  auto counts = rec->KeepAliveTimeoutCounts();
  ASSERT_GE(counts.size(), 2u);
  std::sort(counts.begin(), counts.end());  // emitted on their own tasks
  // Once sorted, the counts have to run 1, 2, 3 without a gap or repeat: events recorded as 2, 1,
  // 3 pass, while 1, 1, 2 fails at the second entry.
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int>(i + 1));
  EXPECT_TRUE(logs->Contains("Keepalive timed out"));
  EXPECT_EQ(service->Handshakes(), 1);  // never forced a reconnect
}

TEST_F(ClientFixture, LongKeepAliveFailureForcesReconnect) {
  client = MakeClient();
  client->Timings.KeepAliveIntervalMin = 30ms;
  client->Timings.KeepAliveIntervalMax = 40ms;
  client->Timings.KeepAliveResponseDeadline = 100ms;
  // Zero leaves no time for failures to build up, where the test above allows an hour.
  client->Timings.KeepAliveMaxFailTime = 0ms;
  service->SetAnswerPings(false);
  ConnectAndLogin();
  ASSERT_TRUE(rec->Wait("*events.KeepAliveTimeout"));
  // Answers resume so that the new connection is not given up in its turn, which would spoil the
  // exact count of two handshakes.
  service->SetAnswerPings(true);
  ASSERT_TRUE(rec->Wait(kConnected, 2));
  EXPECT_EQ(service->Handshakes(), 2);
  EXPECT_TRUE(logs->Contains("Forcing reconnect due to keepalive failure"));
}

}  // namespace
}  // namespace clienttest
