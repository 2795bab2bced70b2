// Incoming messages end to end: wasim's simulated users send to the client,
// which decrypts, dispatches the events, acknowledges and sends delivery
// receipts.
#include <mutex>

#include "proto/WAAdv.pb.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"
#include "types/events/identity.h"
#include "types/events/message.h"

namespace clienttest {
namespace {

// Each test builds a node as a device of one simulated peer, sends it through the fixture and
// checks both sides: the nodes the service recorded and the events the client raised. The
// fixture's event handler copies events into vectors guarded by one mutex, and the tests poll them
// through small locking counters. That mutex is not recursive, so a test holds it for its final
// checks only after the last wait on those counters. Where nothing may happen, a later message is
// sent and handled first, and then the counts must show no trace of the earlier one.
const char* kPeerUser = "6281111111111";

// NewJID is given only user and server, so the device is set afterwards. The fixture registers
// devices 0 and 3 for this user, and the tests send from just those two.
types::JID PeerDevice(uint16_t device) {
  types::JID j = types::NewJID(kPeerUser, types::kDefaultUserServer);
  j.Device = device;
  return j;
}

// Flattens an attribute to text, so that string values, JIDs and missing attributes are all
// compared the same way. The marker "<absent>" lets a test assert that an attribute was left out,
// and it also keeps a missing type from matching "retry".
std::string Attr(const binary::Node& n, std::string_view name) {
  const binary::Value* v = n.Attrs.Find(name);
  if (v == nullptr) return "<absent>";
  if (v->AsString()) return *v->AsString();
  if (v->AsJID()) return v->AsJID()->String();
  return "<other>";
}

// Push names by JID, answering like a contact store.
class NameStore : public store::ContactStore {
 public:
  util::Result<std::map<types::JID, store::ContactInfo>> GetAllContacts(
      const store::Ctx&) override {
    return std::map<types::JID, store::ContactInfo>{};
  }
  // Answers with an empty contact and no error for every JID, even one whose push name was stored;
  // names is used by PutPushName alone.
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
    // Indexing inserts an empty string for a JID not seen before, so a first name counts as a
    // change: storing "Budi" yields {true, ""}, and storing it again yields {false, "Budi"}.
    std::string& cur = names[jid];
    // Must be built before the assignment below: cur refers to the map entry itself and would
    // already hold the new name.
    store::NameChange change{cur != name, cur};
    cur = std::string(name);
    return change;
  }
  std::mutex mu;
  std::map<types::JID, std::string> names;
};

// Brings up a logged-in client and a peer with two devices, and collects what the client raises.
// Deliver, ReceiptFor and Retries look at the service's side, while Messages and Undecryptables
// look at the client's.
class ReceiveFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    users = std::make_unique<wasim::Users>(*service);
    users->AddUser(kPeerUser, {0, 3});
    client = MakeClient();
    // The store, the event handler and the account are all in place before ConnectAndLogin, so
    // nothing that arrives right after login can miss them.
    client->Store->Contacts = std::make_shared<NameStore>();
    client->AddEventHandler([this](const events::Event& e) {
      // Events may be dispatched on another thread than the test's, so every write to the vectors
      // happens under mu.
      std::lock_guard<std::mutex> lk(mu);
      if (auto* m = events::As<events::Message>(e)) messages.push_back(*m);
      if (auto* u = events::As<events::UndecryptableMessage>(e)) undecryptable.push_back(*u);
      if (auto* p = events::As<events::PushName>(e)) pushNames.push_back(p->NewPushName);
      if (auto* c = events::As<events::IdentityChange>(e)) identityChanges.push_back(c->JID);
    });
    // Key material in retry receipts carries the account's identity.
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    client->Store->Account = account;
    ConnectAndLogin();
    // The peer can start a session only with keys the client has published. Without this wait, the
    // first message of a test could be built before they exist.
    ASSERT_TRUE(Eventually([&] { return service->KeysOf(client->Store->GetJID()).has_value(); }))
        << "the client uploaded no prekeys";
  }
  void TearDown() override {
    // The client goes first because its handler captures this fixture and writes to mu and the
    // vectors. It is held by the base class, so left to the destructors it would outlive those
    // members.
    client.reset();
    users.reset();
    ClientFixture::TearDown();
  }

  // Sends the node and waits for its acknowledgement.
  binary::Node Deliver(const binary::Node& msg) {
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
    // After a timeout the caller gets an empty node, on which Attr reports "<absent>" for
    // everything.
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
  // Takes mu itself, so calling it while the test already holds the lock would deadlock. The same
  // goes for Undecryptables.
  size_t Messages() {
    std::lock_guard<std::mutex> lk(mu);
    return messages.size();
  }
  size_t Undecryptables() {
    std::lock_guard<std::mutex> lk(mu);
    return undecryptable.size();
  }

  std::unique_ptr<wasim::Users> users;
  std::mutex mu;
  std::vector<events::Message> messages;
  std::vector<events::UndecryptableMessage> undecryptable;
  // The retry receipts the client sent: (message id, with key material).
  std::vector<std::pair<std::string, bool>> Retries() {
    std::vector<std::pair<std::string, bool>> out;
    // Rebuilt from the service's records on each call, in recorded order. It takes no lock on mu,
    // so it may also be called while a test holds it. Direction kIn is traffic towards the
    // service, that is, what the client sent.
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
  // With no session yet, the first payload has to be a prekey message, which carries what the
  // client needs to set one up.
  EXPECT_EQ(Attr(first->GetChildByTag("enc"), "type"), "pkmsg");
  binary::Node ack = Deliver(*first);
  EXPECT_EQ(Attr(ack, "class"), "message");
  EXPECT_EQ(Attr(ack, "type"), "<absent>");
  // The acknowledgement goes back to the sending device, not to the bare user.
  EXPECT_EQ(Attr(ack, "to"), PeerDevice(3).String());

  auto receipt = ReceiptFor("ID1");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(Attr(*receipt, "type"), "inactive");
  EXPECT_EQ(Attr(*receipt, "to"), PeerDevice(3).String());
  // In a one-to-one chat "to" already names the sender, so there is no participant; the group test
  // expects the opposite.
  EXPECT_EQ(Attr(*receipt, "participant"), "<absent>");
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));

  // The client answers in the session the prekey message started; once the
  // device has read that, it sends normal messages.
  WAWebProtobufsE2E::Message reply;
  reply.set_conversation("balas");
  auto [sent, send_err] = client->SendMessage(
      util::Context::Background(), types::NewJID(kPeerUser, types::kDefaultUserServer), reply);
  ASSERT_OK(send_err);
  // Waits for the copy that device 3 itself has read; one that reached device 0 would not do,
  // because each device has its own session. Building ID2 any earlier could still produce a
  // "pkmsg".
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
  // Chat is the user without a device, while Sender keeps device 3.
  EXPECT_EQ(info.Chat, types::NewJID(kPeerUser, types::kDefaultUserServer));
  EXPECT_EQ(info.Sender, PeerDevice(3));
  EXPECT_FALSE(info.IsFromMe);
  EXPECT_FALSE(info.IsGroup);
  EXPECT_TRUE(undecryptable.empty());
}

TEST_F(ReceiveFixture, ChangedIdentityIsClearedAndRetriedAndPushNamesStored) {
  auto first = users->DirectMessage(PeerDevice(3), {"P1", "satu", false});
  ASSERT_OK(first.error());
  // The push name travels as a plain attribute of the node, outside the encrypted payload, so it
  // can be set after the message was built.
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
  // One identity change for two messages: first contact does not count, only the new identity
  // behind P2. Events are counted separately from messages, hence the extra wait.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return identityChanges.size() == 1 && pushNames.size() == 1;
  }));
  ASSERT_TRUE(ReceiptFor("P2").has_value());
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(identityChanges[0], PeerDevice(3));
  EXPECT_EQ(pushNames[0], "Budi");  // "-" is not a name
  // P2 is decrypted although the stored identity no longer matched, and no undecryptable event is
  // raised on the way.
  EXPECT_EQ(events::MessageText(*messages[1].Message), "dua");
  EXPECT_TRUE(undecryptable.empty());
}

TEST_F(ReceiveFixture, GroupDistributionThenSenderKeyMessage) {
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  // The last argument adds the sender key distribution. The node then holds two payloads, a prekey
  // message carrying the key and the group message encrypted with it.
  auto first = users->GroupMessage(PeerDevice(0), group, {"G1", "halo grup", false}, true);
  ASSERT_OK(first.error());
  (void)Deliver(*first);
  auto receipt = ReceiptFor("G1");
  ASSERT_TRUE(receipt.has_value());
  // For a group the receipt is addressed to the group, and participant names the device that wrote
  // the message.
  EXPECT_EQ(Attr(*receipt, "to"), group.String());
  EXPECT_EQ(Attr(*receipt, "participant"), PeerDevice(0).String());

  // Sent without a distribution, so it can be read only if the client kept the sender key from G1.
  auto second = users->GroupMessage(PeerDevice(0), group, {"G2", "kedua", false}, false);
  ASSERT_OK(second.error());
  (void)Deliver(*second);
  ASSERT_TRUE(ReceiptFor("G2").has_value());
  // The distribution's own payload is a message event too.
  ASSERT_TRUE(Eventually([&] { return Messages() == 3; }));
  std::lock_guard<std::mutex> lk(mu);
  // G1 raises two events, the distribution at index 0 and the text at index 1, so G2 lands at
  // index 2.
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
  // Index 0 is the prekey payload and index 1 the group payload that depends on it. Had the client
  // gone on to the second, it would have failed too, for lack of the sender key.
  ASSERT_EQ(children.size(), 2u);
  std::vector<uint8_t> broken(
      children[0].Content.AsBytes()->data(),
      children[0].Content.AsBytes()->data() + children[0].Content.AsBytes()->size());
  // XOR with 0xff flips all eight bits, so the byte is sure to differ whatever it was.
  broken.back() ^= 0xff;
  children[0].Content = std::move(broken);
  (void)Deliver(*msg);
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 1; }));
  // F1 is settled, event and retry receipt both, before F2 is sent as the marker that follows it.
  ASSERT_TRUE(Eventually([&] { return Retries().size() == 1; }));
  (void)Deliver(users->UnavailableMessage(PeerDevice(3), "F2", "view_once"));
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 2; }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(undecryptable[0].Info.ID, "F1");
  EXPECT_FALSE(undecryptable[0].IsUnavailable);
  EXPECT_EQ(undecryptable[1].Info.ID, "F2");  // nothing more came of F1
  EXPECT_TRUE(messages.empty());
  // Still one: F1 is retried once in spite of its two payloads, and F2 not at all.
  EXPECT_EQ(Retries().size(), 1u);
}

TEST_F(ReceiveFixture, Failures) {
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  // No distribution ever reached the client: the sender key is unavailable.
  auto no_key = users->GroupMessage(PeerDevice(0), group, {"U1", "x", false}, false);
  ASSERT_OK(no_key.error());
  (void)Deliver(*no_key);
  // Waiting for each event before sending the next message fixes the order, so undecryptable[0] to
  // [2] are U1, U2 and U3.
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
  // The attributes are copied one by one without participant; the payload stays that of U1, and
  // the id is replaced below.
  no_participant.Attrs = binary::AttrMap{};
  for (const auto& [k, v] : no_key->Attrs) {
    if (k != "participant") no_participant.Attrs.Set(k, v);
  }
  no_participant.Attrs.Set("id", "U4");
  // Sent directly, because Deliver would wait ten seconds for an acknowledgement and then fail the
  // test.
  ASSERT_OK(users->SendToClient(no_participant));
  (void)Deliver(users->UnavailableMessage(PeerDevice(3), "U5", "view_once"));
  // The four are U1, U2, U3 and U5; U4 raises no event. Reaching U5 also means U4 has been dealt
  // with, so the zero count below is not just taken too early.
  ASSERT_TRUE(Eventually([&] { return Undecryptables() == 4; }));
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
    return (n.Tag == "ack" || n.Tag == "receipt") && Attr(n, "id") == "U4";
  }),
            0u);

  // No delivery receipts; the failures are answered with retry receipts.
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
    // A receipt without a type reads as "<absent>" and is counted here as well, so plain delivery
    // receipts cannot slip through.
    return n.Tag == "receipt" && Attr(n, "type") != "retry";
  }),
            0u);
  ASSERT_TRUE(Eventually([&] { return Retries().size() == 2; }));
  const auto retries = Retries();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(messages.empty());
  // A missing sender key is reported as unavailable, whereas U2, whose payload was there but
  // malformed, is not.
  EXPECT_TRUE(undecryptable[0].IsUnavailable);
  EXPECT_EQ(undecryptable[0].Info.ID, "U1");
  EXPECT_FALSE(undecryptable[1].IsUnavailable);
  EXPECT_EQ(undecryptable[1].Info.ID, "U2");
  EXPECT_TRUE(undecryptable[2].IsUnavailable);
  EXPECT_EQ(undecryptable[2].UnavailableType, "view_once");
  // Both failures ask for a retry, but only the one for U1 includes key material.
  EXPECT_EQ(retries[0], (std::pair<std::string, bool>{"U1", true}));
  EXPECT_EQ(retries[1], (std::pair<std::string, bool>{"U2", false}));
}

}  // namespace
}  // namespace clienttest
