// Group sends end to end: wasim answers the group's metadata, lists every
// member's devices, and each simulated member device reads the sender key
// distribution meant for it and then the group text under that key.
#include <map>
#include <set>

#include "client/groups/groups.h"
#include "client/send/device_discovery.h"
#include "proto/WAAdv.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"
#include "types/events/group.h"

namespace clienttest {
namespace {

// Sends group and status messages from a logged-in client and checks them from both ends: the
// message elements recorded by service, and what each simulated member device decrypted, as
// reported by users. Most tests go through SendAndExpectReaders, which compares the exact set of
// reading devices. The query counters show when the client used its cached member and device lists
// and when it asked again. The last tests cover refused sends and how status privacy lists choose
// the recipients.
const char* kOwnUser = "6281234567890";  // the account; the client is its device 7
const char* kPeerA = "6281111111111";
const char* kPeerB = "6282222222222";
const char* kPeerC = "6283333333333";
const types::JID kGroup = types::NewJID("120363000000000001", types::kGroupServer);

class GroupSendTest : public PeerFixture {
 protected:
  // Sets up a group of the own account, A and B with four devices besides the client's own: one
  // phone, two of A and one of B. C is known to the service but starts outside the group, so tests
  // can add it later.
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerA, {0, 5});
    users->AddUser(kPeerB, {0});
    users->AddUser(kPeerC, {0, 3});
    users->AddUser(kOwnUser, {0});  // the phone; the client's device 7 is listed too
    users->AddGroup(kGroup, {User(kOwnUser), User(kPeerA), User(kPeerB)});
    client = MakeClient();
    client->Store->Account = Account();
    ConnectAndLogin();
  }

  // The message elements the service received, in order.
  std::vector<binary::Node> SentMessages() {
    std::vector<binary::Node> out;
    // Records holds both directions; kIn keeps only what the service received. The result is a
    // copy, so later sends do not change it.
    for (const auto& r : service->Records()) {
      if (r.dir == wasim::Direction::kIn && r.node.Tag == "message") out.push_back(r.node);
    }
    return out;
  }

  // The devices a message element carries a copy for.
  static std::set<types::JID> CopiesFor(const binary::Node& msg) {
    // Expects a jid on each participant child. A device listed twice would show only once in the
    // set.
    std::set<types::JID> out;
    for (const auto& to : msg.GetChildByTag("participants").GetChildren())
      out.insert(*to.Attrs.Find("jid")->AsJID());
    return out;
  }

  // What each simulated device read of message id.
  std::map<types::JID, wasim::ReceivedMessage> ReadsOf(const std::string& id) {
    // Keyed by device, so a later read of the same message by the same device replaces the earlier
    // one.
    std::map<types::JID, wasim::ReceivedMessage> out;
    for (const auto& r : users->Received())
      if (r.id == id) out[r.device] = r;
    return out;
  }

  // Sends text to the group and checks that exactly `readers` read it from
  // the group ciphertext, each after its own sender key distribution.
  void SendAndExpectReaders(const std::string& text, const std::set<types::JID>& readers) {
    // Received() grows over the whole test, so the number to wait for is counted from before this
    // send.
    const size_t before = users->Received().size();
    auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text(text));
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_OK(err);
    ASSERT_TRUE(users->WaitReceived(before + readers.size(), 10s));
    // Filtering by the new message's id keeps reads of earlier sends out of the comparison.
    auto reads = ReadsOf(res.MessageID);
    std::set<types::JID> got;
    for (const auto& [dev, r] : reads) {
      got.insert(dev);
      EXPECT_EQ(r.error, "") << dev.String();
      EXPECT_EQ(r.senderKeyGroup, kGroup.String()) << dev.String();
      EXPECT_EQ(r.group, kGroup.String()) << dev.String();
      EXPECT_TRUE(r.fromGroupCiphertext) << dev.String();
      EXPECT_EQ(r.text, text) << dev.String();
    }
    // Set equality catches a device that should not have read the message as well as one that is
    // missing.
    EXPECT_EQ(got, readers);
  }
};

TEST_F(GroupSendTest, EveryMemberDeviceReadsTheDistributionAndTheTextOnEverySend) {
  const std::set<types::JID> readers{Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5),
                                     Device(kPeerB, 0)};
  SendAndExpectReaders("halo grup", readers);

  binary::Node msg = SentMessages().at(0);
  EXPECT_EQ(Attr(msg, "to"), kGroup.String());
  EXPECT_EQ(Attr(msg, "type"), "text");
  // The sending device gets its own copy too, like every other device.
  std::set<types::JID> copies = CopiesFor(msg);
  std::set<types::JID> expected = readers;
  // Device 7 is the client itself. It is listed in the message but does not appear among the
  // simulated readers, so it is added here only.
  expected.insert(Device(kOwnUser, 7));
  EXPECT_EQ(copies, expected);
  std::vector<types::JID> listed(copies.begin(), copies.end());
  // The hash covers the listed devices, the sending one included, so it has to agree with the
  // participants element of the same message.
  EXPECT_EQ(Attr(msg, "phash"), client::participantListHashV2(listed));
  // The group ciphertext comes after the participants element, as the last child.
  const binary::Node& last = msg.GetChildren().back();
  EXPECT_EQ(last.Tag, "enc");
  EXPECT_EQ(Attr(last, "type"), "skmsg");
  EXPECT_EQ(Attr(last, "v"), "2");
  // "<absent>" is what Attr returns for a missing attribute: a text message carries no mediatype.
  EXPECT_EQ(Attr(last, "mediatype"), "<absent>");

  // The second send carries the distribution again for every device and
  // asks the service for nothing new.
  SendAndExpectReaders("kedua", readers);
  EXPECT_EQ(CopiesFor(SentMessages().at(1)), expected);
  // One query of each kind for two sends: the second took members and devices from the client's
  // caches.
  EXPECT_EQ(users->GroupQueries(), 1);
  EXPECT_EQ(users->UsyncQueries(), 1);
}

TEST_F(GroupSendTest, MembersAddedAndRemovedByNotificationChangeTheNextSend) {
  SendAndExpectReaders("awal", {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5),
                                Device(kPeerB, 0)});

  auto added = users->ChangeGroupMembers(kGroup, true, {User(kPeerC)}, User(kPeerA));
  ASSERT_OK(added.error());
  ASSERT_OK(users->SendToClient(*added));
  // Waits for the event before sending, so that the client has processed the change; sending
  // earlier could still use the old member list.
  ASSERT_TRUE(rec->Wait("*events.GroupInfo", 1));
  // Four readers become six, as C brings devices 0 and 3.
  SendAndExpectReaders("tambah", {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5),
                                  Device(kPeerB, 0), Device(kPeerC, 0), Device(kPeerC, 3)});

  auto removed = users->ChangeGroupMembers(kGroup, false, {User(kPeerA)}, User(kPeerB));
  ASSERT_OK(removed.error());
  ASSERT_OK(users->SendToClient(*removed));
  ASSERT_TRUE(rec->Wait("*events.GroupInfo", 2));
  // Removing A takes away devices 0 and 5, which leaves four of the six.
  SendAndExpectReaders("kurang", {Device(kOwnUser, 0), Device(kPeerB, 0), Device(kPeerC, 0),
                                  Device(kPeerC, 3)});
  // Stronger than the reader check: the removed member is not even sent a key it could fail to
  // use.
  for (const auto& dev : CopiesFor(SentMessages().back())) EXPECT_NE(dev.User, kPeerA);
  // The cache followed the notifications; the group was asked about once.
  EXPECT_EQ(users->GroupQueries(), 1);
}

TEST_F(GroupSendTest, AnotherParticipantHashInTheAckDropsTheCachedGroup) {
  users->SetAckPlan([](const binary::Node&) {
    wasim::AckPlan p;
    // A hash that differs from the one the client computed, as if the service knew another member
    // list.
    p.phash = "2:AAAAAAAA";
    return p;
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text("satu"));
  ASSERT_OK(err);
  EXPECT_TRUE(logs->Contains(
      "Server returned different participant list hash when sending to " + kGroup.String()));
  // Back to the normal ack, so the sends below do not drop the cache again.
  users->SetAckPlan(nullptr);
  // The group gained a member the client was never told about; the fresh
  // query finds it.
  users->AddGroup(kGroup, {User(kOwnUser), User(kPeerA), User(kPeerB), User(kPeerC)});
  SendAndExpectReaders("dua", {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5),
                               Device(kPeerB, 0), Device(kPeerC, 0), Device(kPeerC, 3)});
  // One query for "satu" and one for "dua", because the mismatch dropped the entry. "tiga" adds
  // none, so the count stays at 2.
  EXPECT_EQ(users->GroupQueries(), 2);
  // A matching hash keeps the entry.
  SendAndExpectReaders("tiga", {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5),
                                Device(kPeerB, 0), Device(kPeerC, 0), Device(kPeerC, 3)});
  EXPECT_EQ(users->GroupQueries(), 2);
}

TEST_F(GroupSendTest, AHiddenIDGroupIsSentFromTheOwnHiddenID) {
  wasim::GroupOptions options;
  // Makes the metadata answer declare hidden-ID addressing, which is what changes the sender and
  // the attributes checked below.
  options.addressingMode = "lid";
  users->AddGroup(kGroup, {User(kOwnUser), User(kPeerB)}, options);
  // Without this check an empty hidden ID on both sides would let the Sender comparison pass.
  ASSERT_FALSE(client->Store->GetLID().IsEmpty());
  auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text("lid"));
  ASSERT_OK(err);
  EXPECT_EQ(res.Sender, client->Store->GetLID());
  binary::Node msg = SentMessages().at(0);
  EXPECT_EQ(Attr(msg, "addressing_mode"), "lid");
  auto meta = msg.GetOptionalChildByTag("meta");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(Attr(*meta, "deprecated_lid_session"), "false");
}

TEST_F(GroupSendTest, RefusedMetadataQueriesGiveTheirTextsAndKeepTheIQError) {
  struct Case {
    int code;
    const util::Error& human;
    const char* text;
  } cases[] = {
      {404, client::ErrGroupNotFound(), "that group does not exist"},
      {403, client::ErrNotInGroup(), "you're not participating in that group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Both cases use the same group, so the second also shows that the first failure was not kept:
    // its query gets the new code.
    users->SetGroupError(kGroup, c.code);
    auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text("x"));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), std::string("failed to get group members: ") + c.text);
    // The error matches the human-readable constant and still carries the IQ error with its code,
    // so callers can test for either.
    EXPECT_TRUE(err.Is(c.human));
    const client::IQError* iq = client::AsIQError(err);
    ASSERT_NE(iq, nullptr);
    EXPECT_EQ(iq->Code, c.code);
  }
  // The member list is needed before anything is encrypted or sent, so a refused query leaves no
  // message on the wire.
  EXPECT_TRUE(SentMessages().empty());
}

TEST_F(GroupSendTest, BroadcastListsOtherThanTheStatusAreRefused) {
  auto [res, err] = client->SendMessage(util::Context::Background(),
                                        types::NewJID("1234567", types::kBroadcastServer),
                                        Text("x"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "failed to get broadcast list members: sending to non-status broadcast lists is not "
            "yet supported");
  EXPECT_TRUE(err.Is(client::ErrBroadcastListUnsupported()));
  // The refusal is local: no message element reaches the service.
  EXPECT_TRUE(SentMessages().empty());
}

// The service's status privacy answer: lists of (type, default, users).
binary::Node PrivacyAnswer(
    const std::vector<std::tuple<std::string, bool, std::vector<types::JID>>>& lists) {
  binary::Nodes list_nodes;
  for (const auto& [type, is_default, jids] : lists) {
    binary::Nodes user_nodes;
    for (const auto& j : jids) user_nodes.push_back(binary::Node{"user", {{"jid", j}}, nullptr});
    binary::AttrMap attrs{{"type", type}};
    // Only the default list carries the attribute; the others omit it instead of saying "false".
    if (is_default) attrs.Set("default", "true");
    list_nodes.push_back(binary::Node{"list", std::move(attrs), std::move(user_nodes)});
  }
  return binary::Node{"iq",
                      {{"type", "result"}},
                      binary::Nodes{binary::Node{"privacy", {}, std::move(list_nodes)}}};
}

bool IsStatusQuery(const binary::Node& iq) { return Attr(iq, "xmlns") == "status"; }

TEST_F(GroupSendTest, StatusGoesToTheWhitelistAndTheOwnDevices) {
  users->SetFallback([](const binary::Node& iq) {
    if (!IsStatusQuery(iq)) return wasim::IQAction::Default();
    // The default whitelist is put second on purpose, so that finding it first in the result shows
    // the client reordered the lists.
    return wasim::IQAction::Answer(
        PrivacyAnswer({{"blacklist", false, {User(kPeerB)}}, {"whitelist", true, {User(kPeerA)}}}));
  });
  auto privacy = client->GetStatusPrivacy(util::Context::Background());
  ASSERT_OK(privacy.error());
  ASSERT_EQ(privacy->size(), 2u);
  EXPECT_EQ((*privacy)[0].Type, "whitelist");  // the default comes first
  EXPECT_TRUE((*privacy)[0].IsDefault);
  EXPECT_EQ((*privacy)[0].List, std::vector<types::JID>{User(kPeerA)});
  EXPECT_EQ((*privacy)[1].Type, "blacklist");

  const types::JID& status = types::StatusBroadcastJID();
  const size_t before = users->Received().size();
  auto [res, err] = client->SendMessage(util::Context::Background(), status, Text("status baru"));
  ASSERT_OK(err);
  // Three more reads: A's devices 0 and 5 from the whitelist and the own phone, which gets a copy
  // without being on the list. B, on the list that is not the default, gets nothing.
  ASSERT_TRUE(users->WaitReceived(before + 3, 10s));
  std::set<types::JID> got;
  for (const auto& [dev, r] : ReadsOf(res.MessageID)) {
    got.insert(dev);
    EXPECT_EQ(r.error, "") << dev.String();
    EXPECT_EQ(r.text, "status baru");
    // For a status the sender key belongs to the status broadcast JID, in the place where a group
    // send uses the group's JID.
    EXPECT_EQ(r.senderKeyGroup, status.String());
  }
  EXPECT_EQ(got, (std::set<types::JID>{Device(kPeerA, 0), Device(kPeerA, 5), Device(kOwnUser, 0)}));
}

TEST_F(GroupSendTest, StatusPrivacyDefaultsToContactsWithoutAList) {
  // Covers two ways of having no list: a 404 error answer and a successful answer with an empty
  // privacy element. Both must give the same single default entry.
  for (bool not_found : {true, false}) {
    SCOPED_TRACE(not_found);
    // not_found is captured by value, because the service keeps the handler beyond the loop step
    // that set it.
    users->SetFallback([not_found](const binary::Node& iq) {
      if (!IsStatusQuery(iq)) return wasim::IQAction::Default();
      if (not_found) {
        return wasim::IQAction::Answer(binary::Node{
            "iq",
            {{"type", "error"}},
            binary::Nodes{binary::Node{"error", {{"code", "404"}, {"text", "item-not-found"}},
                                       nullptr}}});
      }
      return wasim::IQAction::Answer(PrivacyAnswer({}));
    });
    auto privacy = client->GetStatusPrivacy(util::Context::Background());
    ASSERT_OK(privacy.error());
    ASSERT_EQ(privacy->size(), 1u);
    EXPECT_EQ((*privacy)[0].Type, "contacts");
    EXPECT_TRUE((*privacy)[0].IsDefault);
    // The contacts entry stands for a rule and names nobody, so its list stays empty.
    EXPECT_TRUE((*privacy)[0].List.empty());
  }
}

}  // namespace
}  // namespace clienttest
