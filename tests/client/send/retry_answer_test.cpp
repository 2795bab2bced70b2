// Answering retry receipts end to end: a simulated device that could not
// read a message we sent asks again; the client finds the message and
// sends it to that device alone, and the device reads it.
#include <set>

#include "proto/WAAdv.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"

namespace clienttest {
namespace {

using WAWebProtobufsE2E::Message;

const char* kOwnUser = "6281234567890";  // the account; the client is its device 7
const char* kPeerUser = "6281111111111";

class RetryAnswerFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerUser, {0, 5});
    users->AddUser(kOwnUser, {0});
    client = MakeClient();
    client->Store->Account = Account(/*signatures=*/false);
    ConnectAndLogin();
  }

  // Sends a text to the peer and waits until its three devices (two of the
  // peer, the own phone) read it.
  std::string SendHalo() {
    auto [res, err] =
        client->SendMessage(util::Context::Background(), User(kPeerUser), Text("halo"));
    EXPECT_OK(err);
    EXPECT_TRUE(users->WaitReceived(3, 10s));
    return res.MessageID;
  }

  // Delivers a retry receipt and returns the answer sent for it (the next
  // "message" with that id after the receipt).
  std::optional<binary::Node> Retry(const types::JID& from, const wasim::Users::RetryRequest& req) {
    const size_t mark = service->Records().size();
    auto receipt = users->RetryReceipt(from, req);
    EXPECT_OK(receipt.error());
    if (!receipt.ok()) return std::nullopt;
    EXPECT_OK(users->SendToClient(*receipt));
    return service->WaitForNode(
        [&](const binary::Node& n) { return n.Tag == "message" && Attr(n, "id") == req.id; }, 10s,
        mark);
  }

  // What the devices read of message id after the first `skip` readings
  // (SendHalo's message is read three times).
  std::vector<wasim::ReceivedMessage> ReadsOf(const std::string& id, size_t skip) {
    std::vector<wasim::ReceivedMessage> out;
    size_t seen = 0;
    for (const auto& r : users->Received()) {
      if (r.id != id) continue;
      if (seen++ >= skip) out.push_back(r);
    }
    return out;
  }
};

TEST_F(RetryAnswerFixture, AnswersOneDeviceAndRebuildsTheSessionWhenNeeded) {
  const std::string id = SendHalo();
  const types::JID peer5 = Device(kPeerUser, 5);
  // The device answers once, so the client's session with it is complete
  // (it would otherwise keep sending prekey messages).
  auto reply = users->DirectMessage(peer5, {"P1", "ok", false});
  ASSERT_OK(reply.error());
  ASSERT_OK(users->SendToClient(*reply));
  ASSERT_TRUE(rec->Wait("*events.Message"));
  ASSERT_OK(users->LoseSession(peer5));
  const int fetches = users->PreKeyFetches();

  // Count 1 without keys: the client still has a session and uses it, which
  // the device can no longer read.
  auto first = Retry(peer5, {id, 1, false, {}});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Attr(*first, "to"), peer5.String());
  EXPECT_EQ(Attr(*first, "type"), "text");
  EXPECT_EQ(Attr(*first, "device_fanout"), "false");
  EXPECT_FALSE(first->GetOptionalChildByTag("participants").has_value());
  auto enc = first->GetChildByTag("enc");
  EXPECT_EQ(Attr(enc, "type"), "msg");
  EXPECT_EQ(Attr(enc, "count"), "1");
  EXPECT_FALSE(first->GetOptionalChildByTag("device-identity").has_value());
  ASSERT_TRUE(users->WaitReceived(4, 10s));
  EXPECT_NE(ReadsOf(id, 3).at(0).error, "");
  EXPECT_EQ(users->PreKeyFetches(), fetches);

  // Count 2 without keys and no rebuild this hour: a fresh bundle is
  // fetched and the device reads the prekey message.
  auto second = Retry(peer5, {id, 2, false, {}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Attr(second->GetChildByTag("enc"), "type"), "pkmsg");
  EXPECT_EQ(Attr(second->GetChildByTag("enc"), "count"), "2");
  EXPECT_TRUE(second->GetOptionalChildByTag("device-identity").has_value());
  ASSERT_TRUE(users->WaitReceived(5, 10s));
  auto read = ReadsOf(id, 4).at(0);
  EXPECT_EQ(read.device, peer5);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.text, "halo");
  EXPECT_EQ(users->PreKeyFetches(), fetches + 1);

  // Count 3 within the hour: the rebuilt session is used, no new fetch.
  auto third = Retry(peer5, {id, 3, false, {}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(Attr(third->GetChildByTag("enc"), "count"), "3");
  ASSERT_TRUE(users->WaitReceived(6, 10s));
  EXPECT_EQ(ReadsOf(id, 5).at(0).error, "");
  EXPECT_EQ(users->PreKeyFetches(), fetches + 1);

  // Every answer went to device 5 alone.
  std::set<types::JID> readers;
  for (const auto& r : ReadsOf(id, 3)) readers.insert(r.device);  // after the first send
  EXPECT_EQ(readers, (std::set<types::JID>{peer5}));
}

// Maps the peer's phone-number devices to one hidden-user id.
class MappingContainer : public RecordingContainer {
 public:
  util::Result<types::JID> GetLIDForPN(const store::Ctx&, const types::JID& pn) override {
    if (pn.User != kPeerUser) return types::JID{};
    types::JID lid = types::NewJID("99887766", types::kHiddenUserServer);
    lid.Device = pn.Device;
    return lid;
  }
};

// A peer mapped to a hidden-user id has its session kept under that id (the
// send moved it there): the answers look for it there, so only the one-hour
// rule makes them fetch a bundle and spend one of the peer's prekeys.
TEST_F(RetryAnswerFixture, AMappedPeersSessionIsFoundUnderItsHiddenUserId) {
  const types::JID lid = types::NewJID("99887766", types::kHiddenUserServer);
  // A client whose store maps the peer to that id.
  client->Disconnect();
  client.reset();
  container = std::make_shared<MappingContainer>();
  client = MakeClient();
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("details");
  client->Store->Account = account;
  ConnectAndLogin();
  const std::string id = SendHalo();
  const types::JID peer5 = Device(kPeerUser, 5);
  types::JID lid5 = lid;
  lid5.Device = 5;
  auto has = client->Store->ContainsSession(util::Context::Background(), lid5.SignalAddress());
  ASSERT_OK(has.error());
  ASSERT_TRUE(*has) << "the send did not keep the session under the hidden-user id";

  struct Case {
    int count;
    int fetches;  // bundles fetched so far
  };
  const int before = users->PreKeyFetches();
  const std::vector<Case> cases{{1, 0}, {2, 1}, {3, 1}};
  size_t reads = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto answer = Retry(peer5, {id, c.count, false, {}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Attr(answer->GetChildByTag("enc"), "count"), std::to_string(c.count));
    ASSERT_TRUE(users->WaitReceived(++reads, 10s));
    auto read = ReadsOf(id, reads - 1).at(0);
    EXPECT_EQ(read.device, peer5);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.text, "halo");
    EXPECT_EQ(users->PreKeyFetches() - before, c.fetches);
  }
  has = client->Store->ContainsSession(util::Context::Background(), peer5.SignalAddress());
  ASSERT_OK(has.error());
  EXPECT_FALSE(*has) << "a session was built under the phone-number address";
}

TEST_F(RetryAnswerFixture, KeysInTheReceiptRebuildTheSessionAtAnyCount) {
  const std::string id = SendHalo();
  const types::JID peer0 = Device(kPeerUser, 0);
  ASSERT_OK(users->LoseSession(peer0));
  const int fetches = users->PreKeyFetches();
  auto answer = Retry(peer0, {id, 1, true, {}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Attr(answer->GetChildByTag("enc"), "type"), "pkmsg");
  ASSERT_TRUE(users->WaitReceived(4, 10s));
  auto read = ReadsOf(id, 3).at(0);
  EXPECT_EQ(read.device, peer0);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.text, "halo");
  EXPECT_EQ(users->PreKeyFetches(), fetches);
}

TEST_F(RetryAnswerFixture, TheTenthRetryFromADeviceIsDropped) {
  const std::string id = SendHalo();
  const types::JID peer5 = Device(kPeerUser, 5);
  for (int i = 1; i <= 10; ++i) {
    auto receipt = users->RetryReceipt(peer5, {id, 1, false, {}});
    ASSERT_OK(receipt.error());
    ASSERT_OK(users->SendToClient(*receipt));
  }
  ASSERT_TRUE(Eventually([&] {
    return logs->Contains(fmt::format(
        "Dropping retry request from {} for {}: internal retry counter is 10", peer5, id));
  }));
  ASSERT_TRUE(users->WaitReceived(3 + 9, 10s));
  // The answers of the other nine are all out; a round trip later there is
  // still no tenth.
  (void)client->SendMessage(util::Context::Background(), User(kPeerUser), Text("next"));
  EXPECT_EQ(service->CountNodes([&](const binary::Node& n) {
    return n.Tag == "message" && Attr(n, "id") == id && Attr(n, "to") == peer5.String();
  }),
            9u);
}

TEST_F(RetryAnswerFixture, UnknownMessagesAndTheApplicationCallbacks) {
  const std::string id = SendHalo();
  const types::JID peer5 = Device(kPeerUser, 5);

  // Not in the ring and no callback answer: logged, nothing sent.
  auto receipt = users->RetryReceipt(peer5, {"3EB0UNKNOWN", 1, false, {}});
  ASSERT_OK(receipt.error());
  ASSERT_OK(users->SendToClient(*receipt));
  ASSERT_TRUE(Eventually([&] {
    return logs->Contains(fmt::format(
        "Failed to handle retry receipt for {}/3EB0UNKNOWN from {}: couldn't find message "
        "3EB0UNKNOWN",
        User(kPeerUser), peer5));
  }));
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
    return n.Tag == "message" && Attr(n, "id") == "3EB0UNKNOWN";
  }),
            0u);

  // The application's callback finds it.
  auto asked = std::make_shared<std::vector<std::string>>();
  client->GetMessageForRetry = [asked](const types::JID& requester, const types::JID& chat,
                                       const std::string& msg_id) {
    asked->push_back(fmt::format("{} {} {}", requester, chat, msg_id));
    return std::make_shared<Message>(Text("from the application"));
  };
  auto found = Retry(peer5, {"3EB0UNKNOWN", 1, false, {}});
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(users->WaitReceived(4, 10s));
  EXPECT_EQ(ReadsOf("3EB0UNKNOWN", 0).at(0).text, "from the application");
  EXPECT_EQ(*asked,
            std::vector<std::string>{fmt::format("{} {} 3EB0UNKNOWN", peer5, User(kPeerUser))});

  // PreRetryCallback sees the message and count, and can cancel.
  auto seen = std::make_shared<std::vector<std::string>>();
  client->PreRetryCallback = [seen](const events::Receipt&, const std::string& msg_id, int count,
                                    const Message& msg) {
    seen->push_back(fmt::format("{} {} {}", msg_id, count, msg.conversation()));
    return false;
  };
  auto r = users->RetryReceipt(peer5, {id, 2, false, {}});
  ASSERT_OK(r.error());
  ASSERT_OK(users->SendToClient(*r));
  ASSERT_TRUE(
      Eventually([&] { return logs->Contains("Cancelled retry receipt in PreRetryCallback"); }));
  EXPECT_EQ(*seen, std::vector<std::string>{fmt::format("{} 2 halo", id)});
  EXPECT_EQ(service->CountNodes(
                [&](const binary::Node& n) { return n.Tag == "message" && Attr(n, "id") == id; }),
            1u);  // the original send only
}

TEST_F(RetryAnswerFixture, OwnOtherDeviceGetsADeviceSentMessage) {
  const std::string id = SendHalo();
  const types::JID phone = Device(kOwnUser, 0);
  auto answer = Retry(phone, {id, 1, false, User(kPeerUser)});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Attr(*answer, "to"), phone.String());
  EXPECT_EQ(Attr(*answer, "recipient"), User(kPeerUser).String());
  ASSERT_TRUE(users->WaitReceived(4, 10s));
  auto read = ReadsOf(id, 3).at(0);
  EXPECT_EQ(read.device, phone);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.text, "halo");
  EXPECT_EQ(read.destination, User(kPeerUser).String());
}

TEST_F(RetryAnswerFixture, GroupAnswerCarriesTheSenderKeyDistribution) {
  SendHalo();  // sessions with the peer's devices
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  const types::JID peer5 = Device(kPeerUser, 5);
  client->sendState.recentMessages.Add(group, "G1", Text("untuk grup"));
  auto receipt = users->RetryReceipt(peer5, {"G1", 1, false, {}});
  ASSERT_OK(receipt.error());
  receipt->Attrs.Set("from", group);
  receipt->Attrs.Set("participant", peer5);
  ASSERT_OK(users->SendToClient(*receipt));
  auto answer = service->WaitForNode(
      [](const binary::Node& n) { return n.Tag == "message" && Attr(n, "id") == "G1"; }, 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Attr(*answer, "to"), group.String());
  EXPECT_EQ(Attr(*answer, "participant"), peer5.String());
  EXPECT_EQ(Attr(*answer, "device_fanout"), "<absent>");
  ASSERT_TRUE(users->WaitReceived(4, 10s));
  auto read = ReadsOf("G1", 0).at(0);
  EXPECT_EQ(read.device, peer5);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.text, "untuk grup");
  EXPECT_EQ(read.senderKeyGroup, group.String());
  // The recorded message keeps the distribution.
  auto recorded = client->sendState.recentMessages.Get(group, "G1");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->senderkeydistributionmessage().groupid(), group.String());
}

TEST_F(RetryAnswerFixture, TheRingForgetsAfter256FurtherSends) {
  const types::JID to = User(kPeerUser);
  client->sendState.recentMessages.Add(to, "FIRST", Text("first"));
  for (int i = 0; i < 255; ++i) client->sendState.recentMessages.Add(to, fmt::format("M{}", i), Text("x"));
  ASSERT_TRUE(client->sendState.recentMessages.Get(to, "FIRST").has_value());
  EXPECT_EQ(client->sendState.recentMessages.Get(to, "FIRST")->conversation(), "first");
  client->sendState.recentMessages.Add(to, "M255", Text("x"));
  EXPECT_FALSE(client->sendState.recentMessages.Get(to, "FIRST").has_value());
  EXPECT_TRUE(client->sendState.recentMessages.Get(to, "M0").has_value());
  EXPECT_FALSE(client->sendState.recentMessages.Get(User(kOwnUser), "M0").has_value());
}

}  // namespace
}  // namespace clienttest
