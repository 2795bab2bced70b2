// Reading incoming message and receipt nodes, and the ack and delivery
// receipt built for them, on hand-made nodes.
#include "client/receive/message_source.h"

#include <gtest/gtest.h>

#include "binary/attr_utility.h"
#include "client/receive/receipts.h"
#include "tests/expect_ok.h"
#include "types/bot_jids.h"
#include "util/logger.h"

namespace client {
namespace {

// Splits into a reading half and a building half, neither of which needs a client or a connection.
// The reading half hands nodes and the fixed own identity kOwn to the parsers and compares the
// resulting fields. The building half reads attributes back through AttrText, which gives text for
// strings and JIDs alike and a marker for an absent attribute. Grouped receipts come out through
// the callback Collect rather than the return value; it appends to a vector that outlives a single
// test, so a test that reads it has to clear it first.
types::JID J(const std::string& text) {
  auto j = types::ParseJID(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : types::JID{};
}

// The own user under both address forms, as device 7. The own messages below come from device 2,
// so they are recognized only if the user is compared without the device.
const OwnIdentities kOwn{J("6281234567890:7@s.whatsapp.net"), J("99887766:7@lid")};

// The marker for an absent attribute keeps it apart from one that is present but empty.
std::string AttrText(const binary::Node& n, std::string_view name) {
  const binary::Value* v = n.Attrs.Find(name);
  if (v == nullptr) return "<absent>";
  if (v->AsString()) return *v->AsString();
  if (v->AsJID()) return v->AsJID()->String();
  return "<other>";
}

// Adds the id and timestamp that the tests have in common. A test of a missing id has to build its
// node by hand.
binary::Node Msg(binary::AttrMap attrs, binary::Nodes children = {}) {
  attrs.Set("id", "MSGID");
  attrs.Set("t", "1700000000");
  return binary::Node{"message", std::move(attrs), std::move(children)};
}

// Each row gives the attributes of one message node and the complete source expected from it, so a
// field filled by mistake fails the row as well.
TEST(MessageSourceTest, SourceRules) {
  struct Case {
    const char* name;
    binary::AttrMap attrs;
    // An empty JID in a row means that the field must stay unset.
    types::JID chat, sender, sender_alt, recipient_alt, owner;
    bool from_me, group;
  };
  // The alternate address comes without a device and takes the sender's: from 6281111111111:3 with
  // sender_lid 555 gives 555:3@lid. In lid mode the phone number attribute is read instead, and
  // the lid one in the same row is a decoy. The chat loses the sender's device, so 555:2@lid
  // becomes 555@lid, but an explicit recipient keeps its own, as with device 5.
  std::vector<Case> cases = {
      {"one-to-one from someone else takes sender_lid, device inherited",
       {{"from", J("6281111111111:3@s.whatsapp.net")}, {"sender_lid", J("555@lid")}},
       J("6281111111111@s.whatsapp.net"),
       J("6281111111111:3@s.whatsapp.net"),
       J("555:3@lid"),
       {},
       {},
       false,
       false},
      {"lid addressing takes sender_pn",
       {{"from", J("555:2@lid")},
        {"addressing_mode", "lid"},
        {"sender_pn", J("6281111111111@s.whatsapp.net")},
        {"sender_lid", J("777@lid")}},
       J("555@lid"),
       J("555:2@lid"),
       J("6281111111111:2@s.whatsapp.net"),
       {},
       {},
       false,
       false},
      {"group in lid mode takes participant_pn and inherits the device",
       {{"from", J("1203630@g.us")},
        {"participant", J("555:4@lid")},
        {"addressing_mode", "lid"},
        {"participant_pn", J("6281111111111@s.whatsapp.net")},
        {"participant_lid", J("888@lid")}},
       J("1203630@g.us"),
       J("555:4@lid"),
       J("6281111111111:4@s.whatsapp.net"),
       {},
       {},
       false,
       true},
      {"group message from own lid user",
       {{"from", J("1203630@g.us")}, {"participant", J("99887766:2@lid")}},
       J("1203630@g.us"),
       J("99887766:2@lid"),
       {},
       {},
       {},
       true,
       true},
      {"own message with recipient keeps the recipient as given",
       {{"from", J("6281234567890:2@s.whatsapp.net")},
        {"recipient", J("6281111111111:5@s.whatsapp.net")},
        {"peer_recipient_lid", J("555@lid")}},
       J("6281111111111:5@s.whatsapp.net"),
       J("6281234567890:2@s.whatsapp.net"),
       {},
       J("555@lid"),
       {},
       true,
       false},
      {"own message without recipient",
       {{"from", J("6281234567890:2@s.whatsapp.net")}},
       J("6281234567890@s.whatsapp.net"),
       J("6281234567890:2@s.whatsapp.net"),
       {},
       {},
       {},
       true,
       false},
      {"broadcast list names its owner",
       {{"from", J("12345@broadcast")},
        {"participant", J("6281111111111@s.whatsapp.net")},
        {"recipient", J("6281111111111@s.whatsapp.net")}},
       J("12345@broadcast"),
       J("6281111111111@s.whatsapp.net"),
       {},
       {},
       J("6281111111111@s.whatsapp.net"),
       false,
       true},
      {"channel",
       {{"from", J("120363@newsletter")}},
       J("120363@newsletter"),
       J("120363@newsletter"),
       {},
       {},
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The true makes a participant mandatory in group chats, as for messages; the group and
    // broadcast rows all have one.
    auto [src, err] = parseMessageSource(Msg(c.attrs), true, kOwn);
    EXPECT_OK(err);
    EXPECT_EQ(src.Chat, c.chat);
    EXPECT_EQ(src.Sender, c.sender);
    EXPECT_EQ(src.SenderAlt, c.sender_alt);
    EXPECT_EQ(src.RecipientAlt, c.recipient_alt);
    EXPECT_EQ(src.BroadcastListOwner, c.owner);
    EXPECT_EQ(src.IsFromMe, c.from_me);
    EXPECT_EQ(src.IsGroup, c.group);
  }
}

// A bot's message names the chat it belongs to in its meta child. The sender remains the bot, and
// the chat is the target without its device, here 3.
TEST(MessageSourceTest, BotChatComesFromMeta) {
  types::JID bot = J("867051314767696@bot");
  // Checks the premise first: for a JID that did not count as a bot, the results below would say
  // nothing about the bot rule.
  ASSERT_TRUE(bot.IsBot());
  binary::Node meta{"meta", {{"target_chat_jid", J("6281111111111:3@s.whatsapp.net")}}, nullptr};
  auto [src, err] = parseMessageSource(Msg({{"from", bot}}, {meta}), true, kOwn);
  EXPECT_OK(err);
  EXPECT_EQ(src.Sender, bot);
  EXPECT_EQ(src.Chat, J("6281111111111@s.whatsapp.net"));
}

TEST(MessageSourceTest, Errors) {
  // The node itself is complete, so the empty own identities are the only cause of the error.
  auto [src, err] =
      parseMessageSource(Msg({{"from", J("6281111111111@s.whatsapp.net")}}), true, OwnIdentities{});
  EXPECT_EQ(err.Message(), "the store doesn't contain a device JID");

  // A group message without participant is rejected when it is required,
  // accepted otherwise (receipts).
  binary::Node group = Msg({{"from", J("1203630@g.us")}});
  EXPECT_FALSE(parseMessageSource(group, true, kOwn).second.ok());
  EXPECT_OK(parseMessageSource(group, false, kOwn).second);
  // parseMessageInfo has no switch for the participant: it reads messages, so the group node just
  // accepted for receipts fails here.
  auto info = parseMessageInfo(group, kOwn, util::NoopLogger());
  EXPECT_FALSE(info.ok());

  // Built without Msg, which would add the id whose absence is tested.
  binary::Node no_id{"message", {{"from", J("6281111111111@s.whatsapp.net")}, {"t", "1"}}, nullptr};
  EXPECT_FALSE(parseMessageInfo(no_id, kOwn, util::NoopLogger()).ok());
}

TEST(MessageSourceTest, InfoReadsAttributesAndChildren) {
  // The edit attribute occurs on the message and on its bot child with different values, to show
  // that they land in separate fields. The trace child has a mediatype that must not be picked up,
  // and of the two enc children the later one decides.
  binary::Node node = Msg(
      {{"from", J("6281111111111:3@s.whatsapp.net")},
       {"notify", "Budi"},
       {"type", "text"},
       {"category", "peer"},
       {"edit", "1"},
       {"server_id", "42"}},
      {binary::Node{"bot", {{"edit", "inner"}}, nullptr},  // missing required fields: kept partial
       binary::Node{"meta",
                    {{"target_id", "T1"},
                     {"target_sender_jid", J("555@lid")},
                     {"deprecated_lid_session", "true"}},
                    nullptr},
       binary::Node{"trace", {{"mediatype", "ignored"}}, nullptr},
       binary::Node{"multicast", {}, nullptr},
       binary::Node{"enc", {{"type", "msg"}, {"mediatype", "image"}}, nullptr},
       binary::Node{"enc", {{"type", "msg"}, {"mediatype", "video"}}, nullptr}});
  auto info = parseMessageInfo(node, kOwn, util::NoopLogger());
  // The incomplete bot child must not fail the whole message.
  ASSERT_OK(info.error());
  EXPECT_EQ(info->ID, "MSGID");
  EXPECT_EQ(info->Timestamp, types::TimeFromUnix(1700000000));
  EXPECT_EQ(info->PushName, "Budi");
  EXPECT_EQ(info->Type, "text");
  EXPECT_EQ(info->Category, "peer");
  EXPECT_EQ(info->Edit, "1");
  EXPECT_EQ(info->ServerID, 42);
  // Read before the bot child turned out to be incomplete, and kept all the same.
  EXPECT_EQ(info->MsgBotInfo.EditType, "inner");
  EXPECT_EQ(info->MsgMetaInfo.TargetID, "T1");
  EXPECT_EQ(info->MsgMetaInfo.TargetSender, J("555@lid"));
  // An optional, so a true that was sent differs from an attribute that was absent.
  EXPECT_EQ(info->MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(true));
  EXPECT_TRUE(info->Multicast);
  EXPECT_EQ(info->MediaType, "video");
}

// The edit value decides what else is needed: "first" stands alone, while "last" with nothing
// beside it is an error.
TEST(MessageSourceTest, BotInfoRequiresTargetForEdits) {
  auto [plain, err1] = parseMsgBotInfo(binary::Node{"bot", {{"edit", "first"}}, nullptr});
  EXPECT_OK(err1);
  auto [inner, err2] = parseMsgBotInfo(binary::Node{"bot", {{"edit", "last"}}, nullptr});
  EXPECT_FALSE(err2.ok());
  auto [full, err3] = parseMsgBotInfo(
      binary::Node{"bot",
                   {{"edit", "last"}, {"edit_target_id", "X"}, {"sender_timestamp_ms", "1500"}},
                   nullptr});
  EXPECT_OK(err3);
  EXPECT_EQ(full.EditTargetID, "X");
  // The attribute counts milliseconds, so 1500 is one and a half seconds after the epoch.
  EXPECT_EQ(full.EditSenderTimestampMS, types::TimeFromUnixMilli(1500));
}

// The sender's from becomes the ack's to, and the participant is copied with its device. The type
// is copied for a receipt but left out for a message.
TEST(AckTest, CopiesAttributesByNodeKind) {
  binary::Node msg{"message",
                   {{"id", "M1"},
                    {"from", J("1203630@g.us")},
                    {"participant", J("6281111111111:3@s.whatsapp.net")},
                    {"type", "text"}},
                   nullptr};
  binary::Node ack = buildAckNode(msg);
  EXPECT_EQ(ack.Tag, "ack");
  EXPECT_EQ(AttrText(ack, "class"), "message");
  EXPECT_EQ(AttrText(ack, "id"), "M1");
  EXPECT_EQ(AttrText(ack, "to"), "1203630@g.us");
  EXPECT_EQ(AttrText(ack, "participant"), "6281111111111:3@s.whatsapp.net");
  EXPECT_EQ(AttrText(ack, "type"), "<absent>");
  // The message had no recipient, so the ack must not gain one.
  EXPECT_EQ(AttrText(ack, "recipient"), "<absent>");

  binary::Node receipt{
      "receipt",
      {{"id", "R1"}, {"from", J("6281111111111@s.whatsapp.net")}, {"type", "read"}},
      nullptr};
  EXPECT_EQ(AttrText(buildAckNode(receipt), "type"), "read");
  EXPECT_EQ(AttrText(buildAckNode(receipt), "class"), "receipt");
}

// A message addressed to a bot is acknowledged with the bot's phone number JID as recipient; in a
// receipt's ack the bot JID stays as it is.
TEST(AckTest, BotRecipientMapsToPhoneNumber) {
  // Takes the pair from the table itself, so the test doesn't depend on a particular bot being
  // listed; the table must not be empty.
  const auto& pair = types::BotJIDPairs().front();
  types::JID bot = types::NewJID(pair.Bot, types::kBotServer);
  types::JID phone = types::NewJID(pair.Phone, types::kDefaultUserServer);
  binary::Node msg{"message",
                   {{"id", "M"}, {"from", J("6281111111111@s.whatsapp.net")}, {"recipient", bot}},
                   nullptr};
  EXPECT_EQ(AttrText(buildAckNode(msg), "recipient"), phone.String());
  // A copy that differs only in its tag, so the different recipient can come from nothing else.
  binary::Node rcpt = msg;
  rcpt.Tag = "receipt";
  EXPECT_EQ(AttrText(buildAckNode(rcpt), "recipient"), bot.String());
}

// Who sent the message decides the receipt's type, and together with the kind of chat it decides
// which attribute names the sender.
TEST(DeliveryReceiptTest, Addressing) {
  struct Case {
    const char* name;
    types::MessageInfo info;
    std::string type, to, participant, recipient;
  };
  // Fills only the fields that these rows vary, plus a fixed ID.
  auto make = [](const types::JID& chat, const types::JID& sender, bool from_me, bool group) {
    types::MessageInfo i;
    i.ID = "MID";
    i.Chat = chat;
    i.Sender = sender;
    i.IsFromMe = from_me;
    i.IsGroup = group;
    return i;
  };
  // Someone else's message gives "inactive", an own one "sender". In a group the receipt goes to
  // the group and names the sender as participant in both cases. One-to-one, it goes straight to
  // the sending device, or for an own message to the chat, with the sending device as recipient.
  std::vector<Case> cases = {
      {"one-to-one from someone else goes to the sending device",
       make(J("6281111111111@s.whatsapp.net"), J("6281111111111:3@s.whatsapp.net"), false, false),
       "inactive", "6281111111111:3@s.whatsapp.net", "<absent>", "<absent>"},
      {"group", make(J("1203630@g.us"), J("6281111111111:3@s.whatsapp.net"), false, true),
       "inactive", "1203630@g.us", "6281111111111:3@s.whatsapp.net", "<absent>"},
      {"own message in a one-to-one chat",
       make(J("6281111111111@s.whatsapp.net"), J("6281234567890:2@s.whatsapp.net"), true, false),
       "sender", "6281111111111@s.whatsapp.net", "<absent>", "6281234567890:2@s.whatsapp.net"},
      {"own message in a group",
       make(J("1203630@g.us"), J("6281234567890:2@s.whatsapp.net"), true, true), "sender",
       "1203630@g.us", "6281234567890:2@s.whatsapp.net", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binary::Node n = buildMessageReceiptNode(c.info);
    EXPECT_EQ(n.Tag, "receipt");
    EXPECT_EQ(AttrText(n, "id"), "MID");
    EXPECT_EQ(AttrText(n, "type"), c.type);
    EXPECT_EQ(AttrText(n, "to"), c.to);
    EXPECT_EQ(AttrText(n, "participant"), c.participant);
    EXPECT_EQ(AttrText(n, "recipient"), c.recipient);
  }
}

// At namespace scope because Collect is a plain function and can't capture a test's local vector.
std::vector<events::Receipt> grouped_seen;
void Collect(events::Receipt r) { grouped_seen.push_back(std::move(r)); }

// A receipt can cover more messages than its own id names, through a list child.
TEST(ReceiptParseTest, IdLists) {
  // The middle item has no id and must be skipped, so the ids are A from the receipt itself, then
  // B and C.
  binary::Node list{
      "list",
      {},
      binary::Nodes{binary::Node{"item", {{"id", "B"}}, nullptr}, binary::Node{"item", {}, nullptr},
                    binary::Node{"item", {{"id", "C"}}, nullptr}}};
  binary::AttrMap attrs{{"from", J("6281111111111:3@s.whatsapp.net")},
                        {"id", "A"},
                        {"t", "1700000000"},
                        {"type", "read"},
                        {"recipient", J("6281234567890@s.whatsapp.net")}};
  auto only_list = parseReceipt(binary::Node{"receipt", attrs, binary::Nodes{list}}, kOwn,
                                util::NoopLogger(), Collect);
  ASSERT_OK(only_list.error());
  // Success alone doesn't promise a receipt: the result holds an optional, which stays empty for
  // grouped receipts.
  ASSERT_TRUE(only_list->has_value());
  EXPECT_EQ((**only_list).MessageIDs, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ((**only_list).Type, types::ReceiptType("read"));
  // For a receipt from someone else, the recipient attribute names the author of the messages it
  // covers.
  EXPECT_EQ((**only_list).MessageSender, J("6281234567890@s.whatsapp.net"));
  EXPECT_EQ((**only_list).Timestamp, types::TimeFromUnix(1700000000));

  // The list counts only as the sole child. With a second child beside it B and C are not read,
  // and A remains.
  auto with_other = parseReceipt(
      binary::Node{"receipt", attrs, binary::Nodes{list, binary::Node{"other", {}, nullptr}}}, kOwn,
      util::NoopLogger(), Collect);
  ASSERT_OK(with_other.error());
  EXPECT_EQ((**with_other).MessageIDs, (std::vector<std::string>{"A"}));

  binary::AttrMap no_id{{"from", J("6281111111111@s.whatsapp.net")}, {"t", "1"}};
  auto bad =
      parseReceipt(binary::Node{"receipt", no_id, nullptr}, kOwn, util::NoopLogger(), Collect);
  ASSERT_FALSE(bad.ok());
  // Looks only for the text in front of the colon; what follows depends on the attribute that
  // failed.
  EXPECT_NE(bad.error().Message().find("failed to parse read receipt attrs: "), std::string::npos);
}

// One node reports for several users, and each user entry with a jid becomes a receipt of its own.
TEST(ReceiptParseTest, GroupedReceipts) {
  // Receipts left by an earlier test or a repeated run would shift the positions checked below.
  grouped_seen.clear();
  // The key stands for the message id of all the users in it. Of the four children only the two
  // users with a jid count.
  binary::Node participants{
      "participants",
      {{"key", "K1"}},
      binary::Nodes{
          binary::Node{
              "user", {{"jid", J("6281111111111:1@s.whatsapp.net")}, {"t", "10"}}, nullptr},
          binary::Node{"stray", {}, nullptr},
          binary::Node{"user", {{"t", "11"}}, nullptr},  // no jid: skipped
          binary::Node{
              "user", {{"jid", J("6282222222222@s.whatsapp.net")}, {"t", "12"}}, nullptr}}};
  // The 9 differs from the users' own times 10 and 12, so a receipt that took the node's time
  // instead of the user's would be noticed.
  binary::AttrMap attrs{{"from", J("1203630@g.us")}, {"t", "9"}, {"type", "read"}};
  auto r = parseReceipt(binary::Node{"receipt", attrs, binary::Nodes{participants}}, kOwn,
                        util::NoopLogger(), Collect);
  ASSERT_OK(r.error());
  // The empty optional tells the caller that there is nothing left to dispatch, since Collect has
  // already been given the receipts.
  EXPECT_FALSE(r->has_value());
  ASSERT_EQ(grouped_seen.size(), 2u);
  EXPECT_EQ(grouped_seen[0].Sender, J("6281111111111:1@s.whatsapp.net"));
  EXPECT_EQ(grouped_seen[0].MessageIDs, (std::vector<std::string>{"K1"}));
  EXPECT_EQ(grouped_seen[0].Timestamp, types::TimeFromUnix(10));
  EXPECT_EQ(grouped_seen[1].Sender, J("6282222222222@s.whatsapp.net"));
  EXPECT_TRUE(grouped_seen[1].IsGroup);

  // The same attributes with no children: a grouped receipt without its list is an error, not an
  // empty success.
  auto missing =
      parseReceipt(binary::Node{"receipt", attrs, nullptr}, kOwn, util::NoopLogger(), Collect);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "missing <participants> element in grouped receipt");
}

}  // namespace
}  // namespace client
