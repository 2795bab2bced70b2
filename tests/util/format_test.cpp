#include "util/format.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace util {
namespace {

struct Named {
  std::string String() const { return "named!"; }
};

TEST(Format, ProjectTypes) {
  const std::vector<uint8_t> bytes{0x01, 0xAB, 0xff};
  struct Case {
    std::string got, want;
  } cases[] = {
      // Types with a text form take part with width and alignment.
      {fmt::format("[{}] [{:>8}] [{:<8}]", Named{}, Named{}, Named{}),
       "[named!] [  named!] [named!  ]"},
      {fmt::format("{}", Error()), "<nil>"},
      {fmt::format("failed: {}", Error::Wrap(Error::New("inner"), "outer")),
       "failed: outer: inner"},
      {HexEncode(bytes), "01abff"},
      {HexEncode(bytes, true), "01ABFF"},
      {HexEncode(std::string_view("\x00z", 2)), "007a"},
      // Quoting as error texts use it: escapes for quotes, control and
      // invalid bytes, valid UTF-8 kept.
      {fmt::format("{:?}", std::string("a\"b\n\x01h\xc3\xa9\xff")),
       "\"a\\\"b\\n\\x01h\xc3\xa9\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_DEATH({ (void)bad.value(); }, "nope");
}

}  // namespace
}  // namespace util
