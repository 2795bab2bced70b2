/*
 * Checks integer parsing at the edges of each width and the errors it reports. A failure carries
 * the function name, the input and a cause, which can be matched with Is or read through NumError.
 */
#include "util/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace util {
namespace {

TEST(StrconvTest, SignedLimitsAndErrors) {
  EXPECT_EQ(*ParseInt("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*ParseInt("+12"), 12);
  // The second argument is the width in bits: 8 allows -128 to 127, so -128 parses and 128 is out
  // of range.
  EXPECT_EQ(*ParseInt("-128", 8), -128);
  EXPECT_EQ(ParseInt("128", 8).error().Message(),
            "strconv.ParseInt: parsing \"128\": value out of range");
  EXPECT_TRUE(ParseInt("9223372036854775808").error().Is(ErrRange()));
  // The whole text must be digits after at most one sign; spaces, prefixes and underscores are
  // syntax errors.
  for (const char* bad : {"", "-", "+", "1 ", "0x10", "1_000", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseInt(bad).error().Is(ErrSyntax()));
  }
  // Syntax is reported before range, whatever the length.
  EXPECT_TRUE(Atoi("99999999999999999999x").error().Is(ErrSyntax()));
  EXPECT_EQ(Atoi("a").error().Message(), "strconv.Atoi: parsing \"a\": invalid syntax");
  const auto parsed = Atoi("a");  // As<> points into the error it holds
  const NumError* num = parsed.error().As<NumError>();
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(num->Func(), "Atoi");
  EXPECT_EQ(num->Num(), "a");
}

// Unsigned parsing accepts no sign at all, so even +1 is a syntax error, not a range error.
TEST(StrconvTest, Unsigned) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(ParseUint("18446744073709551616").error().Is(ErrRange()));
  EXPECT_EQ(*ParseUint("65535", 16), 65535u);
  EXPECT_TRUE(ParseUint("65536", 16).error().Is(ErrRange()));
  EXPECT_TRUE(ParseUint("+1").error().Is(ErrSyntax()));
  EXPECT_EQ(ParseUint("-1").error().Message(),
            "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

}  // namespace
}  // namespace util
