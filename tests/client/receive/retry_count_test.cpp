// The retry count of a message the client could not decrypt: it continues
// the sender's own count, but whatever the sender writes there (the count
// is 64 bits from outside) and however often the message fails, no receipt
// goes out beyond the fourth.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "client/receive/receive_state.h"

namespace clienttest {
namespace {

TEST(RetryReceiptCounter, ContinuesTheSendersCountAndStaysWithinTheLimit) {
  struct Case {
    const char* name;
    int64_t count_in_message;
    std::vector<int> want;  // the numbers of successive failures
  };
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  const std::vector<Case> cases{
      {"no count", 0, {1, 2, 3, 4, 5, 5, 5}},
      {"negative count", -7, {1, 2}},
      {"count 1", 1, {2, 3, 4, 5, 5}},
      {"count 3", 3, {4, 5, 5}},
      {"count 4: already at the limit", 4, {5, 5}},
      {"largest 32-bit count", kInt32Max, {5, 5, 5}},
      {"2^32: truncates to 0", int64_t{1} << 32, {5, 5}},
      {"2^32 + 3: truncates to 3", (int64_t{1} << 32) + 3, {5}},
      {"largest 64-bit count", std::numeric_limits<int64_t>::max(), {5, 5}},
      {"smallest 64-bit count", std::numeric_limits<int64_t>::min(), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::RetryReceiptCounter counter;
    std::vector<int> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(counter.Next("M", c.count_in_message));
    EXPECT_EQ(got, c.want);
  }
}

TEST(RetryReceiptCounter, OnlyTheFirstFailureReadsTheSendersCount) {
  client::RetryReceiptCounter counter;
  EXPECT_EQ(counter.Next("M", 0), 1);
  EXPECT_EQ(counter.Next("M", std::numeric_limits<int64_t>::max()), 2);
  EXPECT_EQ(counter.Next("other", 2), 3);
}

}  // namespace
}  // namespace clienttest
