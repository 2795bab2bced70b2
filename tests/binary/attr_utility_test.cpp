/*
 * Checks typed reading of node attributes: text, integers, booleans, times and JIDs. Getters do
 * not stop at a bad attribute; they record an error in the AttrUtility and carry on, so a caller
 * can read several attributes and look at OK() or Error() once at the end. The tests cover values
 * that parse, the exact text of recorded errors, how several errors join into one, and times too
 * large to represent. Most of them read from one shared sample node.
 */
#include "binary/attr_utility.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/expect_ok.h"
#include "util/strconv.h"

namespace binary {
namespace {

types::JID UserJID() {
  types::JID j;
  j.User = "123";
  j.Server = "s.whatsapp.net";
  return j;
}

// Holds good values next to ones that fail for a particular reader. "u" is the largest uint64, and
// "big" is 9223372036854775807 + 1, just past int64. "j" holds a JID and not a text. There is no
// attribute named "m", "m1", "m2" or "missing", which the tests for absent ones rely on.
Node Sample() {
  return Node{"x",
              {{"s", "text"},
               {"i", "-42"},
               {"u", "18446744073709551615"},
               {"neg", "-1"},
               {"big", "9223372036854775808"},
               {"t", "True"},
               {"f", "0"},
               {"yes", "yes"},
               {"ts", "1700000000"},
               {"ms", "1700000000123"},
               {"zero", "0"},
               {"j", UserJID()}},
              {}};
}

// One getter does all the reads, so the OK() at the end shows that none of them recorded an error,
// including the reads of absent optional attributes.
TEST(AttrUtilityTest, ValidValues) {
  Node n = Sample();
  AttrUtility ag = n.AttrGetter();
  EXPECT_EQ(ag.String("s"), "text");
  EXPECT_EQ(ag.Int64("i"), -42);
  EXPECT_EQ(ag.Int("i"), -42);
  EXPECT_EQ(ag.Uint64("u"), 18446744073709551615ull);
  EXPECT_TRUE(ag.Bool("t"));
  EXPECT_FALSE(ag.Bool("f"));
  EXPECT_EQ(ag.UnixTime("ts").time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_EQ(ag.UnixMilli("ms").time_since_epoch(), std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(ag.JID("j"), UserJID());
  EXPECT_EQ(ag.OptionalJIDOrEmpty("j"), UserJID());
  EXPECT_EQ(ag.OptionalJID("j"), std::optional<types::JID>(UserJID()));
  // The value 0 gives the zero time.
  auto [zero, ok] = ag.GetUnixTime("zero", true);
  // The flag says the attribute was found and valid. Without it, a value of 0 would look the same
  // as an absent time, which also gives Time{}.
  EXPECT_TRUE(ok);
  EXPECT_EQ(zero, Time{});
  // Absent optional attributes record nothing.
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_EQ(ag.OptionalUnixTime("missing"), Time{});
  EXPECT_FALSE(ag.OptionalJID("missing").has_value());
  EXPECT_TRUE(ag.OptionalJIDOrEmpty("missing").IsEmpty());
  EXPECT_TRUE(ag.OK());
  EXPECT_OK(ag.Error());
}

TEST(AttrUtilityTest, BoolSpellings) {
  // The pair is the value and then the found-and-valid flag, so a good false spelling gives
  // (false, true) and an unreadable one is told apart by the second part.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Node n{"x", {{"b", t}}, {}};
    AttrUtility ag = n.AttrGetter();
    EXPECT_EQ(ag.GetBool("b", true), std::make_pair(true, true)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Node n{"x", {{"b", f}}, {}};
    AttrUtility ag = n.AttrGetter();
    EXPECT_EQ(ag.GetBool("b", true), std::make_pair(false, true)) << f;
  }
}

TEST(AttrUtilityTest, RecordedErrors) {
  struct Case {
    const char* name;
    std::function<bool(AttrUtility&)> get;  // returns the found-and-valid flag
    std::string want;                        // "" = nothing recorded
  };
  // Optional excuses only absence. The cases that pass false for an attribute that is present but
  // of the wrong kind, such as "j" read as a string or "s" read as a time, still expect an error.
  const Case cases[] = {
      {"missing required", [](AttrUtility& a) { return a.GetString("m", true).second; },
       "didn't find required attribute 'm'"},
      {"missing optional", [](AttrUtility& a) { return a.GetString("m", false).second; }, ""},
      {"JID is not a string", [](AttrUtility& a) { return a.GetString("j", false).second; },
       "expected attribute 'j' to be string, but was types.JID"},
      {"bad int", [](AttrUtility& a) { return a.GetInt64("s", true).second; },
       "failed to parse int in attribute 's': strconv.ParseInt: parsing \"text\": invalid syntax"},
      {"int out of range", [](AttrUtility& a) { return a.GetInt64("big", true).second; },
       "failed to parse int in attribute 'big': strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"negative uint", [](AttrUtility& a) { return a.GetUint64("neg", true).second; },
       "failed to parse uint in attribute 'neg': strconv.ParseUint: parsing \"-1\": invalid "
       "syntax"},
      {"bad bool", [](AttrUtility& a) { return a.GetBool("yes", true).second; },
       "failed to parse bool in attribute 'yes': strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {"bad time", [](AttrUtility& a) { return a.GetUnixTime("s", false).second; },
       "failed to parse int in attribute 's': strconv.ParseInt: parsing \"text\": invalid syntax"},
      {"string is not a JID", [](AttrUtility& a) { return a.GetJID("s", false).second; },
       "expected attribute 's' to be JID, but was string"},
      {"missing required JID", [](AttrUtility& a) { return a.GetJID("m", true).second; },
       "didn't find required JID attribute 'm'"},
      {"missing optional JID", [](AttrUtility& a) { return a.GetJID("m", false).second; }, ""},
  };
  Node n = Sample();
  for (const Case& c : cases) {
    // A new getter for each case starts with an empty error list, so the count of exactly one
    // below belongs to this case alone.
    AttrUtility ag = n.AttrGetter();
    EXPECT_FALSE(c.get(ag)) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(ag.OK()) << c.name;
    } else {
      ASSERT_EQ(ag.Errors.size(), 1u) << c.name;
      EXPECT_EQ(ag.Errors[0].Message(), c.want) << c.name;
      EXPECT_FALSE(ag.OK());
    }
  }
}

// Three failing reads in a row must all be kept, in call order, inside one pair of brackets and
// separated by spaces.
TEST(AttrUtilityTest, ErrorListJoinsInOrder) {
  Node n = Sample();
  AttrUtility ag = n.AttrGetter();
  ag.String("m1");
  ag.Int("s");
  ag.JID("m2");
  util::Error err = ag.Error();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "[didn't find required attribute 'm1' failed to parse int in attribute 's': "
            "strconv.ParseInt: parsing \"text\": invalid syntax didn't find required JID "
            "attribute 'm2']");
  ASSERT_NE(err.As<ErrorList>(), nullptr);
  EXPECT_EQ(err.As<ErrorList>()->Errors().size(), 3u);
  // The syntax error belongs to the second entry only, so Is() has to search through the whole
  // list and not just its first error.
  EXPECT_TRUE(err.Is(util::ErrSyntax()));
}

// Both texts are the limits of int64, so they parse without error. The conversion to Time must
// then stop at its end instead of overflowing to a wrong date, and clamping is not recorded as an
// error.
TEST(AttrUtilityTest, HugeTimesSaturate) {
  Node n{"x", {{"t", "9223372036854775807"}, {"n", "-9223372036854775808"}}, {}};
  AttrUtility ag = n.AttrGetter();
  EXPECT_EQ(ag.UnixTime("t"), Time::max());
  EXPECT_EQ(ag.UnixMilli("n"), Time::min());
  EXPECT_TRUE(ag.OK());
}

}  // namespace
}  // namespace binary
