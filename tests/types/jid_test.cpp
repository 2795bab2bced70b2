/*
 * Pins down how JIDs are parsed, printed, stored and compared, and checks the table that pairs bot
 * JIDs with phone numbers. A text splits into user, agent, device and server; the tests follow
 * these parts through String, the SQL conversions and the Signal address. The server decides much
 * of the behaviour: how an agent is read, whether a JID is a bot or a broadcast list, and which
 * suffix its Signal user gets. Equality covers the parts that String leaves out, so two JIDs can
 * print alike and still be different keys.
 */
#include "types/jid.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <unordered_set>

#include "tests/expect_ok.h"
#include "types/bot_jids.h"
#include "util/format.h"
#include "util/strconv.h"

namespace types {
namespace {

// A std::string, so that the tests can join it to other text with +.
const std::string kS(kDefaultUserServer);

// One input with the parts it should parse into. The printed form is listed separately because
// printing normalizes: "123.0@s" comes back as "123@s".
struct ParseCase {
  std::string text;
  std::string user;
  uint8_t agent;
  uint16_t device;
  std::string server;
  std::string printed;  // String() of the parsed JID
};

TEST(JIDTest, ParseAndPrint) {
  // Without an @ the whole text is the server, and anything after a second @ is dropped. Numbers
  // are cut to the field's width instead of being refused: agent 300 becomes 300 - 256 = 44,
  // device 70000 becomes 70000 - 65536 = 4464, and -1 becomes 255 or 65535. A nonzero agent brings
  // the device into the printed form even when it is 0, as in "123.2:0@s".
  const ParseCase cases[] = {
      {"abc", "", 0, 0, "abc", "abc"},
      {"a@b@c", "a", 0, 0, "b", "a@b"},
      {"123@s", "123", 0, 0, "s", "123@s"},
      {"123.1:5@s", "123", 1, 5, "s", "123.1:5@s"},
      {"123.0@s", "123", 0, 0, "s", "123@s"},
      {"123.2@s", "123", 2, 0, "s", "123.2:0@s"},
      {"123:5@s", "123", 0, 5, "s", "123:5@s"},
      {"123:0@s", "123", 0, 0, "s", "123@s"},
      {"1.300@s", "1", 44, 0, "s", "1.44:0@s"},
      {"1:70000@s", "1", 0, 4464, "s", "1:4464@s"},
      {"1.-1:-1@s", "1", 255, 65535, "s", "1.255:65535@s"},
      {"1.+2:+3@s", "1", 2, 3, "s", "1.2:3@s"},
      {"@s", "", 0, 0, "s", "s"},
      {"", "", 0, 0, "", ""},
      {"123.3:4@lid", "123", 3, 4, "lid", "123.3:4@lid"},  // agent kept as written
      {"5:1@S.WhatsApp.Net", "5", 0, 1, "S.WhatsApp.Net", "5:1@S.WhatsApp.Net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJID(c.text);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->User, c.user);
    EXPECT_EQ(r->RawAgent, c.agent);
    EXPECT_EQ(r->Device, c.device);
    EXPECT_EQ(r->Integrator, 0);
    EXPECT_EQ(r->Server, c.server);
    EXPECT_EQ(r->String(), c.printed);
    // Formatting two in one string shows that the formatter writes just the JID and leaves the
    // text around it alone.
    EXPECT_EQ(fmt::format("{}|{}", *r, *r), c.printed + "|" + c.printed);
  }
}

TEST(JIDTest, ParseErrors) {
  struct ErrCase {
    std::string text;
    std::string message;
  };
  // At most one dot and one colon may stand before the @. A bad agent gives the same "failed to
  // parse device" text as a bad device. An empty number, as in "1.", is an error and not 0, and so
  // is a leading space. Overflow of the integer parse itself is an error too, unlike the narrowing
  // to the field's width.
  const ErrCase cases[] = {
      {"1.2.3@s", "unexpected number of dots in JID"},
      {"1:2:3@s", "unexpected number of colons in JID"},
      {"1.2:3:4@s", "unexpected number of colons in JID"},
      {"1.x@s", "failed to parse device from JID: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"1:x@s", "failed to parse device from JID: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"1.2:x@s", "failed to parse device from JID: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"1.@s", "failed to parse device from JID: strconv.Atoi: parsing \"\": invalid syntax"},
      {"1: 2@s", "failed to parse device from JID: strconv.Atoi: parsing \" 2\": invalid syntax"},
      {"1:99999999999999999999@s",
       "failed to parse device from JID: strconv.Atoi: parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJID(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Callers can test for the sentinel error instead of comparing message text.
  EXPECT_TRUE(ParseJID("1.2.3@s").error().Is(ErrUnexpectedDots()));
  EXPECT_TRUE(ParseJID("1:2:3@s").error().Is(ErrUnexpectedColons()));

  // The number-parsing cause stays reachable.
  auto bad = ParseJID("1:x@s");
  EXPECT_TRUE(bad.error().Is(util::ErrSyntax()));
  // The result stays in a named variable because num points into its error.
  const util::NumError* num = bad.error().As<util::NumError>();
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(num->Num(), "x");
  EXPECT_TRUE(ParseJID("1:99999999999999999999@s").error().Is(util::ErrRange()));
}

TEST(JIDTest, StringForms) {
  // String adds ".agent:device" once the agent is nonzero, even for device 0.
  JID agentOnly{.User = "u", .RawAgent = 2, .Device = 0, .Server = "hosted"};
  EXPECT_EQ(agentOnly.String(), "u.2:0@hosted");
  JID plain = NewJID("u", kS);
  EXPECT_EQ(plain.String(), "u@" + kS);
  // ADString writes agent and device even when both are 0, where String leaves them out.
  EXPECT_EQ(plain.ADString(), "u.0:0@" + kS);
  // Neither text form shows the integrator, so it is lost when a JID goes through text.
  JID withIntegrator{.User = "u", .Integrator = 7, .Server = "interop"};
  EXPECT_EQ(withIntegrator.String(), "u@interop");
  EXPECT_EQ(withIntegrator.ADString(), "u.0:0@interop");
  // With no user there is no @ either, only the server.
  EXPECT_EQ(ServerJID().String(), kS);
  EXPECT_EQ(StatusBroadcastJID().String(), "status@broadcast");
  EXPECT_EQ(agentOnly.GoString(),
            "types.JID{User:\"u\", RawAgent:0x2, Device:0x0, Integrator:0x0, Server:\"hosted\"}");
}

TEST(JIDTest, NewADJID) {
  // The agent argument picks the server: 0 gives the default user server and 1 gives lid, both
  // with RawAgent left at 0. 128 gives hosted and is also kept in RawAgent.
  EXPECT_EQ(NewADJID("1", 0, 3), (JID{.User = "1", .Device = 3, .Server = kS}));
  EXPECT_EQ(NewADJID("1", 1, 3), (JID{.User = "1", .Device = 3, .Server = "lid"}));
  EXPECT_EQ(NewADJID("1", 128, 3),
            (JID{.User = "1", .RawAgent = 128, .Device = 3, .Server = "hosted"}));
}

TEST(JIDTest, TextRoundTripAndUnmarshalKeepsReceiverOnError) {
  JID j{.User = "12345", .RawAgent = 3, .Device = 9, .Server = "hosted"};
  const auto bytes = j.MarshalText();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "12345.3:9@hosted");
  JID back;
  ASSERT_OK(back.UnmarshalText(std::span<const uint8_t>(bytes)));
  EXPECT_EQ(back, j);
  // A failed parse must not leave the receiver half written; it still equals j afterwards.
  EXPECT_FALSE((back.UnmarshalText(std::string_view("1.2.3@s"))).ok());
  EXPECT_EQ(back, j);
}

TEST(JIDTest, SQLScanAndValue) {
  JID j = NewJID("1", kS);
  EXPECT_OK(j.Scan(SQLValue{}));
  EXPECT_EQ(j, NewJID("1", kS));  // NULL leaves it unchanged
  JID empty;
  EXPECT_OK(empty.Scan(SQLValue{}));
  EXPECT_TRUE(empty.IsEmpty());

  EXPECT_OK(j.Scan(SQLValue{std::string("2:4@") + kS}));
  EXPECT_EQ(j, (JID{.User = "2", .Device = 4, .Server = kS}));
  const std::string text = "3@g.us";
  // A text column may arrive as bytes as well as a string, and both have to parse alike.
  EXPECT_OK(j.Scan(SQLValue{std::vector<uint8_t>(text.begin(), text.end())}));
  EXPECT_EQ(j, NewJID("3", "g.us"));
  EXPECT_FALSE((j.Scan(SQLValue{std::string("1.2.3@s")})).ok());
  EXPECT_EQ(j, NewJID("3", "g.us"));

  // A value that is neither NULL, string nor bytes is refused, and the message names the type that
  // was held.
  auto err = j.Scan(SQLValue{int64_t{5}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "unsupported type int64 for scanning JID");
  EXPECT_EQ(j.Scan(SQLValue{true}).Message(), "unsupported type bool for scanning JID");

  EXPECT_TRUE(IsSQLNull(JID{}.Value()));
  EXPECT_TRUE(IsSQLNull(JID{.User = "x", .Server = ""}.Value()));  // no server: empty
  EXPECT_EQ(std::get<std::string>(j.Value()), "3@g.us");
}

TEST(JIDTest, ToNonADAndAgent) {
  JID interop{.User = "9", .RawAgent = 4, .Device = 2, .Integrator = 11, .Server = "interop"};
  // Agent and device are cleared while the integrator stays, since it is part of who the user is
  // and not of which device.
  EXPECT_EQ(interop.ToNonAD(), (JID{.User = "9", .Integrator = 11, .Server = "interop"}));
  // On interop the raw agent counts as it stands. The next two show servers that override it: lid
  // gives 1 and the default user server 0, whatever RawAgent holds.
  EXPECT_EQ(interop.ActualAgent(), 4);
  EXPECT_EQ((JID{.User = "9", .RawAgent = 5, .Server = "lid"}).ActualAgent(), 1);
  EXPECT_EQ((JID{.User = "9", .RawAgent = 5, .Server = kS}).ActualAgent(), 0);
}

TEST(JIDTest, SignalAddressUserPerServer) {
  struct Case {
    JID jid;
    std::string user;
    std::string address;
  };
  // The user gets "_agent" appended when the actual agent, not the raw one, is nonzero. So
  // RawAgent 9 on the default server adds nothing, RawAgent 6 on lid still gives "_1", and hosted
  // gives "_128" only when its agent is 128. The device follows the colon, 0 included.
  const Case cases[] = {
      {JID{.User = "12345", .Device = 3, .Server = kS}, "12345", "12345:3"},
      {JID{.User = "12345", .RawAgent = 9, .Device = 3, .Server = kS}, "12345", "12345:3"},
      {JID{.User = "12345", .Device = 7, .Server = "lid"}, "12345_1", "12345_1:7"},
      {JID{.User = "12345", .RawAgent = 6, .Device = 7, .Server = "lid"}, "12345_1", "12345_1:7"},
      {JID{.User = "12345", .RawAgent = 128, .Server = "hosted"}, "12345_128", "12345_128:0"},
      {JID{.User = "12345", .Server = "hosted"}, "12345", "12345:0"},
      {JID{.User = "123-456", .Server = "g.us"}, "123-456", "123-456:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jid.ADString());
    EXPECT_EQ(c.jid.SignalAddressUser(), c.user);
    EXPECT_EQ(c.jid.SignalAddress().Name, c.user);
    EXPECT_EQ(c.jid.SignalAddress().DeviceID, c.jid.Device);
    EXPECT_EQ(c.jid.SignalAddress().String(), c.address);
  }
}

TEST(JIDTest, UserInt) {
  // This is 2^64 - 1, the largest value that fits. One more gives 0, as do a sign, a letter and an
  // empty user, so 0 does not tell a bad number from a real zero.
  EXPECT_EQ(NewJID("18446744073709551615", kS).UserInt(), 18446744073709551615ULL);
  EXPECT_EQ(NewJID("628123", kS).UserInt(), 628123u);
  EXPECT_EQ(NewJID("18446744073709551616", kS).UserInt(), 0u);
  EXPECT_EQ(NewJID("12a", kS).UserInt(), 0u);
  EXPECT_EQ(NewJID("-1", kS).UserInt(), 0u);
  EXPECT_EQ(NewJID("", kS).UserInt(), 0u);
}

TEST(JIDTest, Classification) {
  // Any user on the broadcast server makes a list, even an empty one, except the status user. The
  // server name is compared with case.
  EXPECT_FALSE(StatusBroadcastJID().IsBroadcastList());
  EXPECT_TRUE(NewJID("12345", "broadcast").IsBroadcastList());
  EXPECT_TRUE(NewJID("", "broadcast").IsBroadcastList());
  EXPECT_FALSE(NewJID("12345", kS).IsBroadcastList());
  EXPECT_FALSE(NewJID("12345", "Broadcast").IsBroadcastList());

  struct BotCase {
    JID jid;
    bool bot;
  };
  // On the default server a bot is 1313555 plus four digits or 131655500 plus two, matched over
  // the whole user: 13165550100 misses the second form by one digit and 131355500021 is too long.
  // The device must be 0 there. On the bot server, user and device do not matter.
  const BotCase cases[] = {
      {NewJID("13135550002", kS), true},
      {NewJID("13135559999", kS), true},
      {NewJID("13165550064", kS), true},
      {NewJID("13165550099", kS), true},
      {NewJID("13165550100", kS), false},
      {NewJID("131355500021", kS), false},
      {NewJID("1313555000", kS), false},
      {NewJID("x13135550002", kS), false},
      {JID{.User = "13135550002", .Device = 1, .Server = kS}, false},
      {NewJID("13135550002", "lid"), false},
      {NewJID("anything", "bot"), true},
      {JID{.User = "1", .Device = 4, .Server = "bot"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jid.String());
    EXPECT_EQ(c.jid.IsBot(), c.bot);
  }
}

TEST(JIDTest, HashAndOrderAsKeys) {
  std::unordered_set<JID> set;
  set.insert(NewJID("1", kS));
  set.insert(JID{.User = "1", .Device = 1, .Server = kS});
  set.insert(JID{.User = "1", .Integrator = 1, .Server = kS});
  set.insert(NewJID("1", kS));
  // Four inserts leave three keys: device and integrator each make a JID distinct, and the
  // repeated plain one is dropped.
  EXPECT_EQ(set.size(), 3u);
  std::map<JID, int> ordered{{NewJID("2", kS), 2}, {NewJID("1", kS), 1}};
  EXPECT_EQ(ordered.begin()->first.User, "1");
}

TEST(BotJIDTest, Table) {
  const auto& pairs = BotJIDPairs();
  // Order matters for this list: the checks below pin its first, second and last entries by
  // position.
  ASSERT_EQ(pairs.size(), 206u);
  EXPECT_STREQ(pairs.front().Bot, "867051314767696");
  EXPECT_STREQ(pairs.front().Phone, "13135550002");
  EXPECT_STREQ(pairs[1].Bot, "1061492271844689");
  EXPECT_STREQ(pairs[1].Phone, "13135550005");
  EXPECT_STREQ(pairs.back().Bot, "491811473512352");
  EXPECT_STREQ(pairs.back().Phone, "13165550064");

  const auto& map = BotJIDMap();
  ASSERT_EQ(map.size(), 206u);  // keys are distinct
  const std::regex botId(R"(^\d{15,17}$)");
  const std::regex phone(R"(^1313555\d{4}$)");
  // Counts phones outside the 1313555 range. Exactly one is expected, so a new number from another
  // range fails here until the test is updated.
  int other = 0;
  for (const auto& [bot, pn] : map) {
    EXPECT_EQ(bot.Server, "bot");
    EXPECT_TRUE(std::regex_match(bot.User, botId)) << bot.User;
    EXPECT_EQ(pn.Server, kS);
    // Ties the table to IsBot: a phone added here that its patterns do not cover would not be
    // recognised as a bot.
    EXPECT_TRUE(pn.IsBot()) << pn.User;
    if (!std::regex_match(pn.User, phone)) {
      ++other;
      EXPECT_EQ(pn.User, "13165550064");
    }
  }
  EXPECT_EQ(other, 1);
  auto it = map.find(NewJID("24232338603080193", "bot"));
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, NewJID("13135550033", kS));
  // The server is part of the key, so a bot's user on the default server finds nothing.
  EXPECT_EQ(map.count(NewJID("867051314767696", kS)), 0u);
}

}  // namespace
}  // namespace types
