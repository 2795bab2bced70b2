/*
 * Checks the text form of durations, both through FormatDuration and through fmt with a width.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

// Zero units between larger ones are kept, as in 1h0m0s. INT64_MIN has no positive counterpart in
// 64 bits, so its sign needs care.
TEST(DurationTest, GoStyleText) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {90061s + 5ms, "25h1m1.005s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
  }
  EXPECT_EQ(fmt::format("in {} / {} / {:>6}", std::chrono::seconds(86400), 2min, 3us),
            "in 24h0m0s / 2m0s /    3µs");
}

}  // namespace
}  // namespace util
