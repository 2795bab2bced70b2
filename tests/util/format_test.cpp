#include "util/format.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace util {
namespace {

struct Named {
  static constexpr const char* kTypeName = "*events.Message";
  std::string String() const { return "named!"; }
  std::string GoString() const { return "types.Named{}"; }
};

TEST(Format, Verbs) {
  std::vector<uint8_t> bytes{0x01, 0xAB, 0xff};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%v|%q", std::string("a\"b"), "plain", "x\n\x01y"), "a\"b|plain|\"x\\n\\x01y\""},
      {Sprintf("%d %v %x %X %5d|%-4d|%04d", 42, -7, 255, 255, 3, 3, -3), "42 -7 ff FF     3|3   |-003"},
      {Sprintf("%X %x %v", bytes, bytes, bytes), "01ABFF 01abff [1 171 255]"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%T %T %T %T %T", 1, std::string(), bytes, int64_t{1}, Named{}),
       "int string []uint8 int64 *events.Message"},
      {Sprintf("%v %#v", Named{}, Named{}), "named! types.Named{}"},
      {Sprintf("%[2]s-%[1]s", "a", "b"), "b-a"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%v %.2f", 1.5, 2.0), "1.5 2.00"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%q", std::string("h\xc3\xa9\xff")), "\"h\xc3\xa9\\xff\""},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%v", Error()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, PointerVerb) {
  int x = 0;
  std::string s = Sprintf("%p", &x);
  EXPECT_EQ(s.rfind("0x", 0), 0u);
  EXPECT_EQ(s, Sprintf("%p", &x));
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
