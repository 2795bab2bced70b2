// Incoming messages end to end: wasim's simulated users send to the client,
// which decrypts, dispatches the events, acknowledges and sends delivery
// receipts.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "proto/WAAdv.pb.h"
#include "proto/WAMsgApplication.pb.h"
#include "proto/WAMsgTransport.pb.h"
#include "store/sqlstore/container.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"
#include "types/events/identity.h"
#include "types/events/message.h"
#include "util/crypto.h"

namespace clienttest {
namespace {

const char* kPeerUser = "6281111111111";

types::JID PeerDevice(uint16_t device) {
  types::JID j = types::NewJID(kPeerUser, types::kDefaultUserServer);
  j.Device = device;
  return j;
}

// Push names by JID, answering like a contact store.
class NameStore : public store::ContactStore {
 public:
  util::Result<std::map<types::JID, store::ContactInfo>> GetAllContacts(
      const store::Ctx&) override {
    return std::map<types::JID, store::ContactInfo>{};
  }
  util::Result<store::ContactInfo> GetContact(const store::Ctx&, const types::JID&) override {
    return store::ContactInfo{};
  }
  util::Error PutAllContactNames(const store::Ctx&,
                                 const std::vector<store::ContactEntry>&) override {
    return {};
  }
  util::Result<store::NameChange> PutBusinessName(const store::Ctx&, const types::JID&,
                                                  std::string_view) override {
    return store::NameChange{};
  }
  util::Error PutContactName(const store::Ctx&, const types::JID&, std::string_view,
                             std::string_view) override {
    return {};
  }
  util::Result<store::NameChange> PutPushName(const store::Ctx&, const types::JID& jid,
                                              std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu);
    std::string& cur = names[jid];
    store::NameChange change{cur != name, cur};
    cur = std::string(name);
    return change;
  }
  std::mutex mu;
  std::map<types::JID, std::string> names;
};

class ReceiveFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerUser, {0, 3});
    client = MakeClient();
    client->Store->Contacts = std::make_shared<NameStore>();
    client->AddEventHandler([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu);
      if (auto* m = events::As<events::Message>(e)) messages.push_back(*m);
      if (auto* f = events::As<events::FBMessage>(e)) fbMessages.push_back(*f);
      if (auto* u = events::As<events::UndecryptableMessage>(e)) undecryptable.push_back(*u);
      if (auto* p = events::As<events::PushName>(e)) pushNames.push_back(p->NewPushName);
      if (auto* c = events::As<events::IdentityChange>(e)) identityChanges.push_back(c->JID);
    });
    client->EnableDecryptedEventBuffer = eventBuffer;
    // Key material in retry receipts carries the account's identity.
    client->Store->Account = Account(/*signatures=*/false);
    ConnectAndLogin();
    ASSERT_TRUE(PrekeysUploaded()) << "the client uploaded no prekeys";
  }

  // Sends the node and waits for its acknowledgement.
  binary::Node Deliver(const binary::Node& msg) {
    EXPECT_OK(users->SendToClient(msg));
    const std::string id = Attr(msg, "id");
    auto ack = service->WaitForNode(
        [&](const binary::Node& n) { return n.Tag == "ack" && Attr(n, "id") == id; }, 10s);
    EXPECT_TRUE(ack.has_value()) << "no ack for " << id;
    return ack.value_or(binary::Node{});
  }
  std::optional<binary::Node> ReceiptFor(const std::string& id) {
    return service->WaitForNode(
        [&](const binary::Node& n) { return n.Tag == "receipt" && Attr(n, "id") == id; }, 10s);
  }
  size_t Messages() {
    std::lock_guard<std::mutex> lk(mu);
    return messages.size();
  }
  size_t Undecryptables() {
    std::lock_guard<std::mutex> lk(mu);
    return undecryptable.size();
  }

  bool eventBuffer = false;  // set before SetUp
  std::mutex mu;
  std::vector<events::Message> messages;
  std::vector<events::FBMessage> fbMessages;
  std::vector<events::UndecryptableMessage> undecryptable;
  // The retry receipts the client sent: (message id, with key material).
  std::vector<std::pair<std::string, bool>> Retries() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& r : service->Records()) {
      if (r.dir == wasim::Direction::kIn && r.node.Tag == "receipt" &&
          Attr(r.node, "type") == "retry") {
        out.emplace_back(Attr(r.node, "id"), r.node.GetOptionalChildByTag("keys").has_value());
      }
    }
    return out;
  }
  std::vector<std::string> pushNames;
  std::vector<types::JID> identityChanges;
};

TEST_F(ReceiveFixture, PrekeyThenNormalMessage) {
  auto first = users->DirectMessage(PeerDevice(3), {"ID1", "halo", false});
  ASSERT_OK(first.error());
  EXPECT_EQ(Attr(first->GetChildByTag("enc"), "type"), "pkmsg");
  binary::Node ack = Deliver(*first);
  EXPECT_EQ(Attr(ack, "class"), "message");
  EXPECT_EQ(Attr(ack, "type"), "<absent>");
  EXPECT_EQ(Attr(ack, "to"), PeerDevice(3).String());

  auto receipt = ReceiptFor("ID1");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(Attr(*receipt, "type"), "inactive");
  EXPECT_EQ(Attr(*receipt, "to"), PeerDevice(3).String());
  EXPECT_EQ(Attr(*receipt, "participant"), "<absent>");
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));

  // The client answers in the session the prekey message started; once the
  // device has read that, it sends normal messages.
  WAWebProtobufsE2E::Message reply;
  reply.set_conversation("balas");
  auto [sent, send_err] = client->SendMessage(
      util::Context::Background(), types::NewJID(kPeerUser, types::kDefaultUserServer), reply);
  ASSERT_OK(send_err);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : users->Received()) {
      if (r.device == PeerDevice(3) && r.text == "balas") return true;
    }
    return false;
  }));
  auto second = users->DirectMessage(PeerDevice(3), {"ID2", "apa kabar", false});
  ASSERT_OK(second.error());
  EXPECT_EQ(Attr(second->GetChildByTag("enc"), "type"), "msg");
  (void)Deliver(*second);
  ASSERT_TRUE(ReceiptFor("ID2").has_value());
  ASSERT_TRUE(Eventually([&] { return Messages() == 2; }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(events::MessageText(*messages[0].Message), "halo");
  EXPECT_EQ(events::MessageText(*messages[1].Message), "apa kabar");
  const auto& info = messages[1].Info;
  EXPECT_EQ(info.ID, "ID2");
  EXPECT_EQ(info.Chat, types::NewJID(kPeerUser, types::kDefaultUserServer));
  EXPECT_EQ(info.Sender, PeerDevice(3));
  EXPECT_FALSE(info.IsFromMe);
  EXPECT_FALSE(info.IsGroup);
  EXPECT_TRUE(undecryptable.empty());
}

TEST_F(ReceiveFixture, ChangedIdentityIsClearedAndRetriedAndPushNamesStored) {
  auto first = users->DirectMessage(PeerDevice(3), {"P1", "satu", false});
  ASSERT_OK(first.error());
  first->Attrs.Set("notify", "Budi");
  (void)Deliver(*first);
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));

  // The peer reinstalled: a new identity starts a new session.
  users->ResetDevice(PeerDevice(3));
  auto second = users->DirectMessage(PeerDevice(3), {"P2", "dua", false});
  ASSERT_OK(second.error());
  second->Attrs.Set("notify", "-");
  (void)Deliver(*second);
  ASSERT_TRUE(Eventually([&] { return Messages() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return identityChanges.size() == 1 && pushNames.size() == 1;
  }));
  ASSERT_TRUE(ReceiptFor("P2").has_value());
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(identityChanges[0], PeerDevice(3));
  EXPECT_EQ(pushNames[0], "Budi");  // "-" is not a name
  EXPECT_EQ(events::MessageText(*messages[1].Message), "dua");
  EXPECT_TRUE(undecryptable.empty());
}

TEST_F(ReceiveFixture, GroupDistributionThenSenderKeyMessage) {
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  auto first = users->GroupMessage(PeerDevice(0), group, {"G1", "halo grup", false}, true);
  ASSERT_OK(first.error());
  (void)Deliver(*first);
  auto receipt = ReceiptFor("G1");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(Attr(*receipt, "to"), group.String());
  EXPECT_EQ(Attr(*receipt, "participant"), PeerDevice(0).String());

  auto second = users->GroupMessage(PeerDevice(0), group, {"G2", "kedua", false}, false);
  ASSERT_OK(second.error());
  (void)Deliver(*second);
  ASSERT_TRUE(ReceiptFor("G2").has_value());
  // The distribution's own payload is a message event too.
  ASSERT_TRUE(Eventually([&] { return Messages() == 3; }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(events::MessageText(*messages[1].Message), "halo grup");
  EXPECT_EQ(events::MessageText(*messages[2].Message), "kedua");
  EXPECT_EQ(messages[2].Info.Chat, group);
  EXPECT_TRUE(messages[2].Info.IsGroup);
}

TEST_F(ReceiveFixture, FailedPrekeyPayloadEndsTheNode) {
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  auto msg = users->GroupMessage(PeerDevice(0), group, {"F1", "x", false}, true);
  ASSERT_OK(msg.error());
  // Break the prekey payload (its last byte lies in the MAC).
  auto& children = *msg->Content.AsNodes();
  ASSERT_EQ(children.size(), 2u);
  std::vector<uint8_t> broken(
      children[0].Content.AsBytes()->data(),
      children[0].Content.AsBytes()->data() + children[0].Content.AsBytes()->size());
  broken.back() ^= 0xff;
  children[0].Content = std::move(broken);
  (void)Deliver(*msg);
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Retries().size() == 1; }));
  (void)Deliver(users->UnavailableMessage(PeerDevice(3), "F2", "view_once"));
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 2; }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(undecryptable[0].Info.ID, "F1");
  EXPECT_FALSE(undecryptable[0].IsUnavailable);
  EXPECT_EQ(undecryptable[1].Info.ID, "F2");  // nothing more came of F1
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Retries().size(), 1u);
}

TEST_F(ReceiveFixture, Failures) {
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  // No distribution ever reached the client: the sender key is unavailable.
  auto no_key = users->GroupMessage(PeerDevice(0), group, {"U1", "x", false}, false);
  ASSERT_OK(no_key.error());
  (void)Deliver(*no_key);
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 1; }));

  // Bad padding in a one-to-one payload.
  auto bad = users->DirectMessage(PeerDevice(3), {"U2", "x", true});
  ASSERT_OK(bad.error());
  (void)Deliver(*bad);
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 2; }));

  // Content the service did not deliver: no retry receipt.
  (void)Deliver(users->UnavailableMessage(PeerDevice(3), "U3", "view_once"));
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 3; }));

  // A group message without participant is neither acknowledged nor
  // answered; the next message shows the node was handled.
  binary::Node no_participant = *no_key;
  no_participant.Attrs = binary::AttrMap{};
  for (const auto& [k, v] : no_key->Attrs) {
    if (k != "participant") no_participant.Attrs.Set(k, v);
  }
  no_participant.Attrs.Set("id", "U4");
  ASSERT_OK(users->SendToClient(no_participant));
  (void)Deliver(users->UnavailableMessage(PeerDevice(3), "U5", "view_once"));
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 4; }));
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
    return (n.Tag == "ack" || n.Tag == "receipt") && Attr(n, "id") == "U4";
  }),
            0u);

  // No delivery receipts; the failures are answered with retry receipts.
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
    return n.Tag == "receipt" && Attr(n, "type") != "retry";
  }),
            0u);
  ASSERT_TRUE(Eventually([&] { return Retries().size() == 2; }));
  const auto retries = Retries();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(undecryptable[0].IsUnavailable);
  EXPECT_EQ(undecryptable[0].Info.ID, "U1");
  EXPECT_FALSE(undecryptable[1].IsUnavailable);
  EXPECT_EQ(undecryptable[1].Info.ID, "U2");
  EXPECT_TRUE(undecryptable[2].IsUnavailable);
  EXPECT_EQ(undecryptable[2].UnavailableType, "view_once");
  EXPECT_EQ(retries[0], (std::pair<std::string, bool>{"U1", true}));
  EXPECT_EQ(retries[1], (std::pair<std::string, bool>{"U2", false}));
}

std::string Serialized(const WAWebProtobufsE2E::Message& m) { return m.SerializeAsString(); }

TEST_F(ReceiveFixture, ProtocolMessagesOfOwnDevicesAreConfirmed) {
  const char* own_user = "6281234567890";
  users->AddUser(own_user, {0});
  std::vector<std::string> notices;
  client->receiveState.historySyncNotificationHook = [&](const types::MessageInfo& info,
                                            const WAWebProtobufsE2E::HistorySyncNotification&) {
    std::lock_guard<std::mutex> lk(mu);
    notices.push_back(info.ID);
  };
  auto stop = StopAtExit();
  WAWebProtobufsE2E::Message notice;
  notice.mutable_protocolmessage()->mutable_historysyncnotification();

  // From the account's phone: queued and confirmed as "hist_sync" to the
  // own user on the legacy server.
  auto own = users->DirectPayload(types::NewJID(own_user, types::kDefaultUserServer), "H1",
                                  Serialized(notice), 2);
  ASSERT_OK(own.error());
  (void)Deliver(*own);
  auto hist = service->WaitForNode(
      [](const binary::Node& n) {
        return n.Tag == "receipt" && Attr(n, "id") == "H1" && Attr(n, "type") == "hist_sync";
      },
      10s);
  ASSERT_TRUE(hist.has_value());
  EXPECT_EQ(Attr(*hist, "to"), std::string(own_user) + "@c.us");

  // From someone else: neither queued nor confirmed. A "peer" message is
  // confirmed as "peer_msg".
  auto other = users->DirectMessage(PeerDevice(3), {"H0", "x", false});
  ASSERT_OK(other.error());
  (void)Deliver(*other);
  auto foreign = users->DirectPayload(PeerDevice(3), "H2", Serialized(notice), 2);
  ASSERT_OK(foreign.error());
  (void)Deliver(*foreign);
  WAWebProtobufsE2E::Message peer;
  peer.mutable_protocolmessage();
  auto peer_msg = users->DirectPayload(types::NewJID(own_user, types::kDefaultUserServer), "H3",
                                       Serialized(peer), 2);
  ASSERT_OK(peer_msg.error());
  peer_msg->Attrs.Set("category", "peer");
  (void)Deliver(*peer_msg);
  auto confirmed = service->WaitForNode(
      [](const binary::Node& n) {
        return n.Tag == "receipt" && Attr(n, "id") == "H3" && Attr(n, "type") == "peer_msg";
      },
      10s);
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(Attr(*confirmed, "to"), std::string(own_user) + "@c.us");
  // Protocol messages are message events too.
  ASSERT_TRUE(Eventually([&] { return Messages() == 4; }));
  ASSERT_TRUE(ReceiptFor("H2").has_value());
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
    return n.Tag == "receipt" &&
           (Attr(n, "type") == "hist_sync" || Attr(n, "type") == "peer_msg") &&
           Attr(n, "id") != "H1" && Attr(n, "id") != "H3";
  }),
            0u);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(notices, std::vector<std::string>{"H1"});
}

TEST_F(ReceiveFixture, Version3PayloadBecomesFBMessage) {
  WAMsgApplication::MessageApplication app;
  auto* voip = app.mutable_payload()->mutable_subprotocol()->mutable_voip();
  voip->set_version(1);
  WAMsgTransport::MessageTransport transport;
  transport.mutable_payload()->mutable_applicationpayload()->set_payload(app.SerializeAsString());
  transport.mutable_payload()->mutable_applicationpayload()->set_version(2);
  auto msg = users->DirectPayload(PeerDevice(3), "V1", transport.SerializeAsString(), 3);
  ASSERT_OK(msg.error());
  (void)Deliver(*msg);
  // Handled, so the sender gets its delivery receipt.
  ASSERT_TRUE(ReceiptFor("V1").has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return fbMessages.size() == 1;
  }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(fbMessages[0].Info.ID, "V1");
  EXPECT_EQ(std::get<events::FBUnsupportedMessage>(fbMessages[0].Message).Kind, "voip");
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(undecryptable.empty());
}

TEST_F(ReceiveFixture, ChannelMessagesArriveInPlaintext) {
  const types::JID channel = types::NewJID("120363999", types::kNewsletterServer);
  auto channel_message = [&](const std::string& id, binary::Value plaintext) {
    binary::AttrMap attrs{{"id", id}, {"t", "1700000000"}, {"type", "text"}};
    attrs.Set("from", channel);
    binary::Nodes children;
    children.push_back(binary::Node{"plaintext", {}, std::move(plaintext)});
    children.push_back(binary::Node{
        "meta", {{"msg_edit_t", "1700000000123"}, {"original_msg_t", "1699999999"}}, nullptr});
    return binary::Node{"message", std::move(attrs), std::move(children)};
  };
  WAWebProtobufsE2E::Message text;
  text.set_conversation("berita");
  const std::string body = text.SerializeAsString();
  (void)Deliver(channel_message("C1", std::vector<uint8_t>(body.begin(), body.end())));
  (void)Deliver(channel_message("C2", std::vector<uint8_t>{0xff, 0xff}));
  (void)Deliver(channel_message("C3", binary::Nodes{binary::Node{"x", {}, nullptr}}));
  (void)Deliver(channel_message("C4", std::vector<uint8_t>(body.begin(), body.end())));
  ASSERT_TRUE(Eventually([&] { return Messages() == 2; }));
  EXPECT_TRUE(logs->Contains("Error unmarshaling plaintext message from 120363999@newsletter: "));
  EXPECT_TRUE(
      logs->Contains("Plaintext message from 120363999@newsletter doesn't have byte content"));
  // Channel messages get no receipt.
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) { return n.Tag == "receipt"; }), 0u);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(messages[0].Info.ID, "C1");
  EXPECT_EQ(messages[1].Info.ID, "C4");
  EXPECT_EQ(events::MessageText(*messages[0].Message), "berita");
  EXPECT_EQ(messages[0].Info.Chat, channel);
  EXPECT_EQ(messages[0].Info.Sender, channel);
  ASSERT_NE(messages[0].NewsletterMeta, nullptr);
  EXPECT_EQ(messages[0].NewsletterMeta->EditTS,
            types::Time(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(messages[0].NewsletterMeta->OriginalTS, types::Time(std::chrono::seconds(1699999999)));
  EXPECT_TRUE(undecryptable.empty());
}

// The store's event buffer, except that clearing a plaintext can be made to
// fail: the program died after decrypting and before the event was handled.
class CrashingBuffer : public store::EventBuffer {
 public:
  explicit CrashingBuffer(std::shared_ptr<store::EventBuffer> inner) : inner_(std::move(inner)) {}
  util::Error ClearBufferedEventPlaintext(const store::Ctx& ctx,
                                          const store::Hash32& hash) override {
    if (crash) return util::NewError("crashed");
    return inner_->ClearBufferedEventPlaintext(ctx, hash);
  }
  util::Error DeleteOldBufferedHashes(const store::Ctx& ctx) override {
    return inner_->DeleteOldBufferedHashes(ctx);
  }
  util::Error DoDecryptionTxn(const store::Ctx& ctx, const TxnFn& fn) override {
    return inner_->DoDecryptionTxn(ctx, fn);
  }
  util::Result<std::optional<store::BufferedEvent>> GetBufferedEvent(
      const store::Ctx& ctx, const store::Hash32& hash) override {
    return inner_->GetBufferedEvent(ctx, hash);
  }
  util::Error PutBufferedEvent(const store::Ctx& ctx, const store::Hash32& hash,
                               const store::Bytes& plaintext,
                               store::TimePoint server_time) override {
    return inner_->PutBufferedEvent(ctx, hash, plaintext, server_time);
  }
  std::atomic<bool> crash{false};

 private:
  std::shared_ptr<store::EventBuffer> inner_;
};

// The same, with the device in a SQL store file that outlives the client.
class SqlReceiveFixture : public ReceiveFixture {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("quelba-receive-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path);
    ReceiveFixture::SetUp();
  }
  void TearDown() override {
    ReceiveFixture::TearDown();
    containers.clear();
    std::filesystem::remove(path);
  }
  // The paired device of the store file; a later call opens the file
  // afresh, as a restarted program would.
  std::shared_ptr<store::Device> MakeDevice(bool) override {
    return SqlDevice(path, types::NewADJID("6281234567890", 0, 7), containers);
  }

  std::filesystem::path path;
  std::vector<std::shared_ptr<store::sqlstore::Container>> containers;
};

class BufferedReceiveFixture : public SqlReceiveFixture {
 protected:
  void SetUp() override {
    eventBuffer = true;
    SqlReceiveFixture::SetUp();
  }
};

TEST_F(BufferedReceiveFixture, BufferedMessageIsNotDecryptedTwice) {
  // Saving the device attaches the store's own buffer; wrap it once logged
  // in, before any message arrives.
  auto crashing = std::make_shared<CrashingBuffer>(client->Store->EventBuffer);
  client->Store->EventBuffer = crashing;
  auto first = users->DirectMessage(PeerDevice(3), {"B1", "satu", false});
  ASSERT_OK(first.error());
  (void)Deliver(*first);
  ASSERT_TRUE(ReceiptFor("B1").has_value());
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));
  // B1's clear is stored once no node waits; only then may clears fail, or
  // B1's would be the one lost and its copy below dispatched again.
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Deleted event plaintext from buffer"); }));

  // Delivered again after it was handled: ignored, no event, no receipt.
  (void)Deliver(*first);
  ASSERT_TRUE(Eventually(
      [&] { return logs->Contains("Ignoring message B1 from 6281111111111:3@s.whatsapp.net"); }));
  // B2 decrypts, but the program "dies" before its plaintext is cleared.
  crashing->crash = true;
  auto second = users->DirectMessage(PeerDevice(3), {"B2", "dua", false});
  ASSERT_OK(second.error());
  (void)Deliver(*second);
  ASSERT_TRUE(ReceiptFor("B2").has_value());
  ASSERT_TRUE(Eventually([&] { return Messages() == 2; }));

  // The restarted program gets B2 again: its session has moved past it, so
  // only the buffered plaintext can give the message.
  client.reset();
  client = MakeClient();
  client->EnableDecryptedEventBuffer = true;
  client->AddEventHandler([this](const events::Event& e) {
    std::lock_guard<std::mutex> lk(mu);
    if (auto* m = events::As<events::Message>(e)) messages.push_back(*m);
    if (auto* u = events::As<events::UndecryptableMessage>(e)) undecryptable.push_back(*u);
  });
  ConnectAndLogin();
  (void)Deliver(*second);
  ASSERT_TRUE(Eventually([&] { return Messages() == 3; }));
  (void)Deliver(*second);  // handled now: ignored
  auto third = users->DirectMessage(PeerDevice(3), {"B3", "tiga", false});
  ASSERT_OK(third.error());
  (void)Deliver(*third);
  ASSERT_TRUE(Eventually([&] { return Messages() == 4; }));
  EXPECT_EQ(service->CountNodes(
                [](const binary::Node& n) { return n.Tag == "receipt" && Attr(n, "id") == "B1"; }),
            1u);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(events::MessageText(*messages[2].Message), "dua");
  EXPECT_EQ(messages[2].Info.ID, "B2");
  EXPECT_EQ(events::MessageText(*messages[3].Message), "tiga");
  EXPECT_TRUE(undecryptable.empty());
}

TEST_F(SqlReceiveFixture, BotRepliesDecryptWithTheMessageSecret) {
  const types::JID bot = types::NewJID("867051314767696", types::kBotServer);
  const types::JID own = types::NewJID("6281234567890", types::kDefaultUserServer);
  const std::vector<uint8_t> secret(32, 0x5a);
  // The secret of the client's question Q1 to the bot, as sending it stored.
  ASSERT_OK(client->Store->MsgSecrets->PutMessageSecret(util::Context::Background(), bot, own, "Q1",
                                                        secret));
  (void)Deliver(wasim::BotReply(bot, "R1", "Q1", own, secret, "jawaban"));
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));
  // A reply to a message whose secret is unknown, and one keyed with another
  // secret: undecryptable, and no retry receipt for either.
  (void)Deliver(wasim::BotReply(bot, "R2", "Q9", own, secret, "x"));
  (void)Deliver(wasim::BotReply(bot, "R3", "Q1", own, std::vector<uint8_t>(32, 1), "x"));
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 2; }));
  EXPECT_TRUE(logs->Contains("message secret for Q9 not found"));
  EXPECT_TRUE(
      logs->Contains("failed to decrypt secret message: cipher: message authentication failed"));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(events::MessageText(*messages[0].Message), "jawaban");
  EXPECT_EQ(messages[0].Info.Sender, bot);
  EXPECT_EQ(messages[0].Info.Chat, bot);
  EXPECT_EQ(undecryptable[0].Info.ID, "R2");
  EXPECT_EQ(undecryptable[1].Info.ID, "R3");
  EXPECT_TRUE(Retries().empty());
}


// Holds the decryption transaction that clears one message's plaintext
// until the test lets it commit.
class GatedBuffer : public CrashingBuffer {
 public:
  using CrashingBuffer::CrashingBuffer;
  util::Error ClearBufferedEventPlaintext(const store::Ctx& ctx,
                                          const store::Hash32& hash) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      cleared_.push_back(hash);
    }
    return CrashingBuffer::ClearBufferedEventPlaintext(ctx, hash);
  }
  util::Error DoDecryptionTxn(const store::Ctx& ctx, const TxnFn& fn) override {
    return CrashingBuffer::DoDecryptionTxn(ctx, [&](const store::Ctx& txn) {
      util::Error err = fn(txn);
      std::unique_lock<std::mutex> lk(mu_);
      const bool gated = std::find(cleared_.begin(), cleared_.end(), gate) != cleared_.end();
      if (gated && !passed_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
        passed_ = true;
      }
      return err;  // committed after this returns
    });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  store::Hash32 gate{};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<store::Hash32> cleared_;
  bool held_ = false, released_ = false, passed_ = false;
};

store::Hash32 CiphertextHash(const binary::Node& msg) {
  const binary::Node enc = msg.GetChildByTag("enc");
  const binary::Bytes* data = enc.Content.AsBytes();
  EXPECT_NE(data, nullptr);
  return data ? util::crypto::Sha256(*data) : store::Hash32{};
}

// With synchronous acknowledgements, a handled message is acknowledged only
// once the store says it was handled: its plaintext cleared. In a burst the
// clear rides in the next message's transaction, so the acknowledgement
// waits for that commit; a copy delivered again is known as handled.
TEST_F(BufferedReceiveFixture, AcknowledgementWaitsForTheStoredClear) {
  auto gated = std::make_shared<GatedBuffer>(client->Store->EventBuffer);
  client->Store->EventBuffer = gated;
  client->SynchronousAck = true;
  struct ReleaseAtEnd {
    GatedBuffer& gate;
    ~ReleaseAtEnd() { gate.Release(); }
  } release_at_end{*gated};
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool let_go = false;
  client->AddEventHandler([&](const events::Event& e) {
    auto* m = events::As<events::Message>(e);
    if (m == nullptr || m->Info.ID != "Q1") return;
    std::unique_lock<std::mutex> lk(hold_mu);
    hold_cv.wait(lk, [&] { return let_go; });
  });
  std::vector<binary::Node> msgs;
  for (std::string id : {"Q1", "Q2", "Q3"}) {
    auto m = users->DirectMessage(PeerDevice(3), {id, "isi " + id, false});
    ASSERT_OK(m.error());
    msgs.push_back(*m);
  }
  gated->gate = CiphertextHash(msgs[0]);
  for (const auto& m : msgs) ASSERT_OK(users->SendToClient(m));
  // Q1's handler runs (held); Q2 and Q3 wait behind it.
  const bool queued = Eventually([&] { return client->queuedNodes() >= 2; });
  {
    std::lock_guard<std::mutex> lk(hold_mu);
    let_go = true;
  }
  hold_cv.notify_all();
  ASSERT_TRUE(queued);

  // Q2's transaction carries Q1's clear: until it commits, no ack for Q1.
  ASSERT_TRUE(gated->WaitHeld());
  auto is_ack = [](const std::string& id) {
    return [id](const binary::Node& n) { return n.Tag == "ack" && Attr(n, "id") == id; };
  };
  EXPECT_EQ(service->CountNodes(is_ack("Q1")), 0u);
  gated->Release();
  for (const auto& m : msgs) {
    const std::string id = Attr(m, "id");
    ASSERT_TRUE(service->WaitForNode(is_ack(id), 10s).has_value()) << id;
    auto stored = gated->GetBufferedEvent(util::Context::Background(), CiphertextHash(m));
    ASSERT_TRUE(stored.ok() && stored->has_value()) << id;
    EXPECT_TRUE((*stored)->Plaintext.empty()) << id << " acknowledged before its clear";
  }
  ASSERT_TRUE(Eventually([&] { return Messages() == 3; }));

  // Delivered again: each one is known as handled, nothing is dispatched.
  for (const auto& m : msgs) (void)Deliver(m);
  // (Lines are written by the logging thread.)
  EXPECT_TRUE(Eventually([&] { return logs->Contains("Ignoring message Q1 from"); }));
  EXPECT_TRUE(Eventually([&] { return logs->Contains("Ignoring message Q3 from"); }));
  EXPECT_EQ(Messages(), 3u);
}

}  // namespace
}  // namespace clienttest
