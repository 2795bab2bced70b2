// Retry receipts for messages the client could not decrypt, end to end:
// wasim's simulated users send damaged or unreadable messages, the client
// asks again (with key material when it should), and a user that answers
// gets its message read. Also the delayed request to the own phone and
// messages rebuilt from the phone's history form.
#include <atomic>
#include <mutex>

#include "client/prekeys/prekeys.h"
#include "proto/WAAdv.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsWeb.pb.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"
#include "types/events/message.h"

namespace clienttest {
namespace {

using WAWebProtobufsE2E::Message;

const char* kOwnUser = "6281234567890";  // the account; the client is its device 7
const char* kPeerUser = "6281111111111";

// Returns an empty vector both for a node without byte content and for one with empty bytes, so a
// wrong content type shows up in a comparison as a mismatch instead of a null dereference.
std::vector<uint8_t> Content(const binary::Node& n) {
  const binary::Bytes* b = n.Content.AsBytes();
  return b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>{};
}

// Keeps the children in document order, so comparing the result with a list checks their order and
// number as well as their presence. An extra child makes the comparison fail.
std::vector<std::string> Tags(const binary::Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

// A prekey store that can be told to fail handing out single prekeys.
class FlakyPreKeys : public ForwardingPreKeys {
 public:
  using ForwardingPreKeys::ForwardingPreKeys;
  // The flag is read on each call before forwarding, so a test can switch failures on and off
  // while the client runs. On failure the wrapped store is not touched and no key is used up.
  util::Result<store::PreKey> GenOnePreKey(const store::Ctx& ctx) override {
    if (fail.load()) return util::NewError("prekey store is read-only");
    return ForwardingPreKeys::GenOnePreKey(ctx);
  }
  std::atomic<bool> fail{false};
};

// Logs a client in to the simulated service and gives the tests two views of what it does: the
// recorded traffic, searched by RetryReceipts and PeerMessagesSent, and the message events
// gathered by a handler. Deliver pushes one message in. The Wait and Eventually calls are needed
// because the client's reaction follows later.
class RetryReceiptFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerUser, {0, 3});
    // Device 0 of the own account plays the phone: the phone request test expects its request to
    // be received there.
    users->AddUser(kOwnUser, {0});
    client = MakeClient();
    // Receipts with keys carry this identity in serialized form as "device-identity", so the store
    // needs one before the first such receipt. The contents are arbitrary; ExpectKeys only
    // compares the bytes.
    account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    account->set_accountsignaturekey(std::string(32, 'k'));
    client->Store->Account = account;
    // The wrapper takes the original store before it replaces it, so calls still end there.
    // Swapping it in before login means the client does not connect with the unwrapped store.
    prekeys = std::make_shared<FlakyPreKeys>(client->Store->PreKeys);
    client->Store->PreKeys = prekeys;
    // Events can arrive while the test thread is reading, so the handler copies each message under
    // mu and Messages() takes the same lock.
    client->AddEventHandler([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu);
      if (auto* m = events::As<events::Message>(e)) messages.push_back(*m);
    });
    ConnectAndLogin();
    ASSERT_TRUE(PrekeysUploaded()) << "the client uploaded no prekeys";
  }

  // Waits for the ack with the message's id, which tells that the client took the node in, not
  // that its retry receipt is out. Callers therefore wait separately for a receipt or a log line.
  void Deliver(const binary::Node& msg) {
    EXPECT_OK(users->SendToClient(msg));
    const std::string id = Attr(msg, "id");
    EXPECT_TRUE(
        service
            ->WaitForNode(
                [&](const binary::Node& n) { return n.Tag == "ack" && Attr(n, "id") == id; }, 10s)
            .has_value())
        << "no ack for " << id;
  }
  // The retry receipts the client sent for a message, in order.
  std::vector<binary::Node> RetryReceipts(const std::string& id) {
    // Filters the service's whole record on each call. Direction kIn is seen from the service, so
    // it means sent by the client.
    std::vector<binary::Node> out;
    for (const auto& r : service->Records()) {
      if (r.dir == wasim::Direction::kIn && r.node.Tag == "receipt" &&
          Attr(r.node, "type") == "retry" && Attr(r.node, "id") == id) {
        out.push_back(r.node);
      }
    }
    return out;
  }
  // Waits for at least n receipts, so one too many does not fail here. A test that cares about the
  // exact number has to check it afterwards, as the count test does with its four.
  bool WaitRetryReceipts(const std::string& id, size_t n) {
    return Eventually([&] { return RetryReceipts(id).size() >= n; });
  }
  size_t PeerMessagesSent() {
    return service->CountNodes(
        [](const binary::Node& n) { return n.Tag == "message" && Attr(n, "category") == "peer"; });
  }
  std::vector<events::Message> Messages() {
    std::lock_guard<std::mutex> lk(mu);
    return messages;
  }

  // Checks the "keys" child of a retry receipt piece by piece.
  void ExpectKeys(const binary::Node& receipt) {
    // ASSERT macros leave only this helper, not the calling test, so a test goes on to its next
    // step after a failure here.
    auto keys = receipt.GetOptionalChildByTag("keys");
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Tags(*keys),
              (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    EXPECT_EQ(Content(keys->GetChildByTag("type")), std::vector<uint8_t>{0x05});
    const auto& identity = client->Store->IdentityKey.Pub;
    EXPECT_EQ(Content(keys->GetChildByTag("identity")),
              std::vector<uint8_t>(identity.begin(), identity.end()));
    // The prekey in the receipt must also be in the store under the same id: the sender builds a
    // new session on it, and the client needs the private half to read the answer.
    auto key = client::nodeToPreKey(keys->GetChildByTag("key"));
    ASSERT_OK(key.error());
    auto stored = client->Store->PreKeys->GetPreKey(util::Context::Background(), key->KeyID);
    ASSERT_OK(stored.error());
    ASSERT_TRUE(stored->has_value()) << "the prekey sent is not in the store";
    EXPECT_EQ((*stored)->Pub, key->Pub);
    // Unlike the one-time key, the signed prekey is not made for the receipt: id, public key and
    // signature must be those the store already holds.
    auto skey = client::nodeToPreKey(keys->GetChildByTag("skey"));
    ASSERT_OK(skey.error());
    EXPECT_EQ(skey->KeyID, client->Store->SignedPreKey.KeyID);
    EXPECT_EQ(skey->Pub, client->Store->SignedPreKey.Pub);
    EXPECT_EQ(skey->Signature, client->Store->SignedPreKey.Signature);
    std::string encoded;
    ASSERT_TRUE(account->SerializeToString(&encoded));
    EXPECT_EQ(Content(keys->GetChildByTag("device-identity")),
              std::vector<uint8_t>(encoded.begin(), encoded.end()));
  }

  // Shared with the client's store. Clearing Store->Account in a test drops the store's reference,
  // while this one stays valid.
  std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> account;
  // The same object the client's store uses, so setting its fail flag affects the client's next
  // request for a single prekey.
  std::shared_ptr<FlakyPreKeys> prekeys;
  // Guards messages, which the event handler fills and Messages() copies.
  std::mutex mu;
  std::vector<events::Message> messages;
};

// The same id fails five times. The first four failures give receipts counted 1 to 4; the fifth
// gives only a log line.
TEST_F(RetryReceiptFixture, CountsOneToFourWithKeysFromTheSecond) {
  const types::JID peer = Device(kPeerUser, 3);
  std::vector<std::string> times;
  // Each round waits for its own receipt before the next message goes in. Without that,
  // receipts[i] could not be matched to times[i] below.
  for (size_t i = 1; i <= 4; ++i) {
    auto msg = users->UndecryptableMessage(peer, "R1");
    ASSERT_OK(msg.error());
    times.push_back(Attr(*msg, "t"));
    Deliver(*msg);
    ASSERT_TRUE(WaitRetryReceipts("R1", i)) << "no retry receipt #" << i;
  }
  auto fifth = users->UndecryptableMessage(peer, "R1");
  ASSERT_OK(fifth.error());
  Deliver(*fifth);
  // The log line proves that the fifth failure was handled. Without this wait, finding four
  // receipts could just mean that a fifth was still on its way.
  ASSERT_TRUE(
      Eventually([&] { return logs->Contains("Not sending any more retry receipts for R1"); }));

  const auto receipts = RetryReceipts("R1");
  ASSERT_EQ(receipts.size(), 4u);
  const uint32_t reg = client->Store->RegistrationID;
  // The registration id travels as four bytes, highest first, with leading zeros kept: 0x00001234
  // becomes 00 00 12 34.
  const std::vector<uint8_t> reg_be{static_cast<uint8_t>(reg >> 24),
                                    static_cast<uint8_t>(reg >> 16), static_cast<uint8_t>(reg >> 8),
                                    static_cast<uint8_t>(reg)};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    const binary::Node& r = receipts[i];
    EXPECT_EQ(Attr(r, "to"), peer.String());
    // The receipt for a direct message names the sending device in "to" and has no participant.
    // The group case in the next test has one.
    EXPECT_EQ(Attr(r, "participant"), "<absent>");
    auto retry = r.GetChildByTag("retry");
    EXPECT_EQ(Attr(retry, "count"), std::to_string(i + 1));
    EXPECT_EQ(Attr(retry, "id"), "R1");
    // The receipt repeats the timestamp of the failure it answers, not that of the first message
    // with this id.
    EXPECT_EQ(Attr(retry, "t"), times[i]);
    EXPECT_EQ(Attr(retry, "v"), "1");
    EXPECT_EQ(Content(r.GetChildByTag("registration")), reg_be);
    if (i == 0) {
      EXPECT_EQ(Tags(r), (std::vector<std::string>{"retry", "registration"}));
    } else {
      EXPECT_EQ(Tags(r), (std::vector<std::string>{"retry", "registration", "keys"}));
      ExpectKeys(r);
    }
  }
}

// Two things bring keys into a first receipt: a count above 1, as in K2 where the sender's 2
// becomes 3, and a missing sender key, as in K3 where the count is still 1. K4 shows that a prekey
// failure costs the receipt its keys but does not stop it.
TEST_F(RetryReceiptFixture, FirstReceiptOfEachKind) {
  const types::JID group = types::NewJID("120363000", types::kGroupServer);
  struct Case {
    const char* name;
    std::function<util::Result<binary::Node>()> message;
    bool prekeysFail;
    std::string to;
    std::string count;
    bool keys;
  };
  const types::JID peer = Device(kPeerUser, 3);
  const std::vector<Case> cases = {
      {"plain", [&] { return users->UndecryptableMessage(peer, "K1"); }, false, peer.String(), "1",
       false},
      {"sender retried twice", [&] { return users->UndecryptableMessage(peer, "K2", 2); }, false,
       peer.String(), "3", true},
      {"sender key missing",
       [&] {
         // The receipt for a group message is addressed to the group. The author's device is given
         // in "participant", which is checked after the loop.
         return users->GroupMessage(Device(kPeerUser, 0), group, {"K3", "x", false}, false);
       },
       false, group.String(), "1", true},
      {"no prekey to give", [&] { return users->UndecryptableMessage(peer, "K4", 2); }, true,
       peer.String(), "3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for each case, not just switched on, so that a case does not inherit the failure of
    // the one before.
    prekeys->fail = c.prekeysFail;
    auto msg = c.message();
    ASSERT_OK(msg.error());
    const std::string id = Attr(*msg, "id");
    Deliver(*msg);
    ASSERT_TRUE(WaitRetryReceipts(id, 1));
    const binary::Node r = RetryReceipts(id)[0];
    EXPECT_EQ(Attr(r, "to"), c.to);
    EXPECT_EQ(Attr(r.GetChildByTag("retry"), "count"), c.count);
    EXPECT_EQ(r.GetOptionalChildByTag("keys").has_value(), c.keys);
    if (c.keys) ExpectKeys(r);
  }
  // Of the four cases only K4 makes the store fail, so this line must come from there.
  EXPECT_TRUE(logs->Contains("Failed to get prekey for retry receipt: prekey store is read-only"));
  EXPECT_EQ(Attr(RetryReceipts("K3")[0], "participant"), Device(kPeerUser, 0).String());
}

TEST_F(RetryReceiptFixture, ASendersCountAtOrBeyondTheLimitGetsNoReceipt) {
  const types::JID peer = Device(kPeerUser, 3);
  // The larger values guard against narrowing the count too early: 4294967296 is 2^32, whose low
  // 32 bits are 0, so a plain cast would make it look like a first failure and bring a receipt.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"C4", "4"},
      {"C31", "2147483647"},
      {"C32", "4294967296"},
      {"C63", "9223372036854775807"},
  };
  for (const auto& [id, count] : cases) {
    SCOPED_TRACE(count);
    auto msg = users->UndecryptableMessage(peer, id, 1);
    ASSERT_OK(msg.error());
    // The message is built with count 1 so that a count attribute is there to replace. The pointer
    // leads into the message itself, so the new text is part of what Deliver sends.
    binary::Nodes* children = msg->Content.AsNodes();
    ASSERT_TRUE(children != nullptr && children->size() == 1);
    (*children)[0].Attrs.Set("count", count);
    Deliver(*msg);
    // The init-capture of id is needed because C++17 does not let a lambda capture a structured
    // binding directly.
    ASSERT_TRUE(Eventually(
        [&, id = id] { return logs->Contains("Not sending any more retry receipts for " + id); }));
  }
  // A plain failure after them is still answered, so none of theirs was
  // merely late.
  auto plain = users->UndecryptableMessage(peer, "C0");
  ASSERT_OK(plain.error());
  Deliver(*plain);
  ASSERT_TRUE(WaitRetryReceipts("C0", 1));
  for (const auto& [id, count] : cases) EXPECT_TRUE(RetryReceipts(id).empty()) << id;
}

// The sender's count of 2 makes this the third failure, which needs keys, and the keys need the
// account. Unlike a missing prekey, a missing account drops the whole receipt.
TEST_F(RetryReceiptFixture, NothingIsSentWithoutAnAccountToAttach) {
  client->Store->Account = nullptr;
  auto msg = users->UndecryptableMessage(Device(kPeerUser, 3), "A1", 2);
  ASSERT_OK(msg.error());
  Deliver(*msg);
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Failed to marshal account info: "); }));
  // A later receipt that needs no keys still goes out, and A1's never did.
  auto plain = users->UndecryptableMessage(Device(kPeerUser, 0), "A2");
  ASSERT_OK(plain.error());
  Deliver(*plain);
  ASSERT_TRUE(WaitRetryReceipts("A2", 1));
  EXPECT_TRUE(RetryReceipts("A1").empty());
}

// Runs the full circle: failure, receipt, answer, decrypted event. L1 and L2 differ in whether the
// receipt carries keys, so both ways of answering are covered.
TEST_F(RetryReceiptFixture, TheSenderAnswersAndTheMessageIsRead) {
  // Makes the simulated sender react to retry receipts by sending the message again.
  users->SetAnswerRetries(true);
  const types::JID peer = Device(kPeerUser, 3);
  // First failure: count 1 without keys, answered in the same session.
  auto first = users->UndecryptableMessage(peer, "L1");
  ASSERT_OK(first.error());
  Deliver(*first);
  // The sender already retried once: count 2 with keys, answered in a new
  // session built from them.
  auto second = users->UndecryptableMessage(peer, "L2", 1);
  ASSERT_OK(second.error());
  Deliver(*second);
  ASSERT_TRUE(Eventually([&] { return Messages().size() == 2; }));
  // The two answers may arrive in either order, so they are looked up by id.
  std::map<std::string, events::Message> by_id;
  for (const auto& m : Messages()) by_id[m.Info.ID] = m;
  // Despite its wording, this is the plaintext the simulated sender put in the message. Seeing it
  // here means that the answer was decrypted.
  EXPECT_EQ(events::MessageText(*by_id["L1"].Message), "undecryptable L1");
  EXPECT_EQ(by_id["L1"].RetryCount, 1);
  EXPECT_EQ(events::MessageText(*by_id["L2"].Message), "undecryptable L2");
  EXPECT_EQ(by_id["L2"].RetryCount, 2);
  EXPECT_FALSE(RetryReceipts("L1")[0].GetOptionalChildByTag("keys").has_value());
  EXPECT_TRUE(RetryReceipts("L2")[0].GetOptionalChildByTag("keys").has_value());
  EXPECT_EQ(users->RetriesAnswered(), 2);
}

TEST_F(RetryReceiptFixture, PhoneRequestIsOnlyMadeWhenEnabled) {
  // With no delay, a request made by mistake would go out at once and not after the test has
  // ended.
  client->receiveState.phoneRerequestDelay = util::Duration::zero();
  auto msg = users->UndecryptableMessage(Device(kPeerUser, 3), "P0");
  ASSERT_OK(msg.error());
  Deliver(*msg);
  ASSERT_TRUE(WaitRetryReceipts("P0", 1));
  // A send later, still no request to the phone.
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), [] {
    Message m;
    m.set_conversation("halo");
    return m;
  }());
  ASSERT_OK(err);
  EXPECT_FALSE(client->hasPendingPhoneRerequest("P0"));
  EXPECT_EQ(PeerMessagesSent(), 0u);
  EXPECT_FALSE(logs->Contains("from phone"));

  // Enabled: after the wait the request goes to the own phone, which reads
  // it in the session the send above started.
  client->AutomaticMessageRerequestFromPhone = true;
  auto next = users->UndecryptableMessage(Device(kPeerUser, 3), "P1");
  ASSERT_OK(next.error());
  Deliver(*next);
  ASSERT_TRUE(Eventually([&] { return logs->Contains("Requested message P1 from phone"); }));
  // The log line above comes first, then the recorded node is fetched for its id, which links it
  // to what the phone received.
  auto request = service->WaitForNode(
      [](const binary::Node& n) { return n.Tag == "message" && Attr(n, "category") == "peer"; },
      1s);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(Attr(*request, "to"), User(kOwnUser).String());
  const std::string request_id = Attr(*request, "id");
  // An entry from device 0 with an empty error means that the phone could decrypt the request, not
  // merely that it arrived.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : users->Received()) {
      if (r.id == request_id) return r.device == Device(kOwnUser, 0) && r.error.empty();
    }
    return false;
  }));
  EXPECT_FALSE(client->hasPendingPhoneRerequest("P1"));
}

TEST_F(RetryReceiptFixture, PhoneRequestIsCancelledByADecryptAndClearedOnDisconnect) {
  client->AutomaticMessageRerequestFromPhone = true;
  // An hour is far longer than the test runs, so the timer cannot fire. A pending request can then
  // disappear only by being cancelled.
  client->receiveState.phoneRerequestDelay = std::chrono::hours(1);
  const types::JID peer = Device(kPeerUser, 3);
  auto bad = users->UndecryptableMessage(peer, "C1");
  ASSERT_OK(bad.error());
  Deliver(*bad);
  ASSERT_TRUE(Eventually([&] { return client->hasPendingPhoneRerequest("C1"); }));
  // The sender's next attempt of the same id decrypts.
  auto good = users->DirectMessage(peer, {"C1", "second try", false});
  ASSERT_OK(good.error());
  Deliver(*good);
  ASSERT_TRUE(Eventually(
      [&] { return logs->Contains("Cancelled delayed request for message C1 from phone"); }));
  ASSERT_TRUE(Eventually([&] { return !client->hasPendingPhoneRerequest("C1"); }));

  // Whoever reads the cancellation line must find the request gone: look at
  // the pending set on the logging thread the moment the line is written.
  std::atomic<int> pending_when_logged{-1};
  logs->OnLine([&](std::string_view line) {
    if (line.find("Cancelled delayed request for message C2 from phone") !=
        std::string_view::npos) {
      pending_when_logged = client->hasPendingPhoneRerequest("C2") ? 1 : 0;
    }
  });
  auto other = users->UndecryptableMessage(peer, "C2");
  ASSERT_OK(other.error());
  Deliver(*other);
  ASSERT_TRUE(Eventually([&] { return client->hasPendingPhoneRerequest("C2"); }));
  client->Disconnect();
  ASSERT_TRUE(Eventually([&] { return pending_when_logged.load() >= 0; }));
  // The callback refers to a local variable of this test, so it has to be removed before the test
  // returns.
  logs->OnLine(nullptr);
  EXPECT_EQ(pending_when_logged.load(), 0);
  EXPECT_FALSE(client->hasPendingPhoneRerequest("C2"));
  EXPECT_EQ(PeerMessagesSent(), 0u);
}

// ---- Messages in history form ----

WACommon::MessageKey Key(const std::string& remote, bool from_me, const std::string& id,
                         const std::string& participant = "") {
  WACommon::MessageKey k;
  k.set_remotejid(remote);
  k.set_fromme(from_me);
  k.set_id(id);
  // Left unset when empty, so that a group key can lack a sender altogether, as cases F and X
  // need.
  if (!participant.empty()) k.set_participant(participant);
  return k;
}

TEST_F(ClientFixture, ParseWebMessage) {
  client = MakeClient();
  const std::string peer = "6281111111111@s.whatsapp.net";
  const std::string group = "120363000@g.us";
  struct Case {
    const char* name;
    std::string chat;  // given chat; empty: from the key
    WAWebProtobufsWeb::WebMessageInfo msg;
    std::string wantErr;  // empty: success
    std::string wantID, wantChat, wantSender, wantText;
  };
  // Wraps a key in a message with fixed text and time. Both participants may be given: the one
  // here belongs to the message, the other to its key.
  auto web = [](WACommon::MessageKey key, const std::string& participant = "") {
    WAWebProtobufsWeb::WebMessageInfo w;
    *w.mutable_key() = std::move(key);
    w.mutable_message()->set_conversation("isi");
    w.set_messagetimestamp(1700000000);
    if (!participant.empty()) w.set_participant(participant);
    return w;
  };
  // An edit has two ids: EDIT1 for the edit itself and ORIG for the message it changes. The parsed
  // event must carry ORIG and the new text.
  WAWebProtobufsWeb::WebMessageInfo edit = web(Key(peer, false, "EDIT1"));
  auto* pm = edit.mutable_message()->mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_key()->set_id("ORIG");
  pm->mutable_editedmessage()->set_conversation("baru");
  edit.mutable_message()->clear_conversation();

  // The cases fix where the sender comes from: the own JID without its device for own messages,
  // the message's participant before the key's in groups (C has both and yields 6283333333333),
  // and the chat partner in a one-to-one chat.
  std::vector<Case> cases = {
      {"one-to-one from the key", "", web(Key(peer, false, "A")), "", "A", peer, peer, "isi"},
      {"own message", "", web(Key(peer, true, "B")), "", "B", peer, "6281234567890@s.whatsapp.net",
       "isi"},
      {"group, participant field", "",
       web(Key(group, false, "C", "6282222222222@s.whatsapp.net"), "6283333333333@s.whatsapp.net"),
       "", "C", group, "6283333333333@s.whatsapp.net", "isi"},
      {"group, key participant", "", web(Key(group, false, "D", "6282222222222@s.whatsapp.net")),
       "", "D", group, "6282222222222@s.whatsapp.net", "isi"},
      {"given chat wins", group, web(Key(peer, false, "E"), "6283333333333@s.whatsapp.net"), "",
       "E", group, "6283333333333@s.whatsapp.net", "isi"},
      {"edit", "", edit, "", "ORIG", peer, peer, "baru"},
      {"group without sender", "", web(Key(group, false, "F")),
       "couldn't find sender of message F", "", "", "", ""},
      {"bad sender", "", web(Key(group, false, "G"), "1.2.3@s.whatsapp.net"),
       "failed to parse sender of message G: unexpected number of dots in JID", "", "", "", ""},
      {"bad remote JID", "", web(Key("1.2.3@s.whatsapp.net", false, "H")),
       "no chat JID provided and failed to parse remote JID: unexpected number of dots in JID", "",
       "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::JID chat;
    // An empty JID makes ParseWebMessage take the chat from the key. Dereferencing the result
    // unchecked works because the only chat given in the table is a valid group.
    if (!c.chat.empty()) chat = *types::ParseJID(c.chat);
    auto evt = client->ParseWebMessage(chat, c.msg);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(evt.ok());
      EXPECT_EQ(evt.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_OK(evt.error());
    EXPECT_EQ(evt->Info.ID, c.wantID);
    EXPECT_EQ(evt->Info.Chat.String(), c.wantChat);
    EXPECT_EQ(evt->Info.Sender.String(), c.wantSender);
    EXPECT_EQ(evt->Info.IsGroup, c.wantChat == group);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(evt->Info.Timestamp), 1700000000);
    ASSERT_TRUE(evt->Message);
    EXPECT_EQ(events::MessageText(*evt->Message), c.wantText);
    ASSERT_TRUE(evt->SourceWebMsg);
    // The source message is kept as it came: for the edit its key still says EDIT1, while Info.ID
    // is ORIG.
    EXPECT_EQ(evt->SourceWebMsg->key().id(), c.msg.key().id());
  }

  // Times beyond what the clock holds saturate instead of overflowing.
  for (uint64_t seconds : {uint64_t{1} << 62, ~uint64_t{0}}) {
    auto far = web(Key(peer, false, "T"));
    // 2^62 seconds fits in a signed 64-bit number but no longer does once turned into finer clock
    // ticks. The second value has its top bit set and would be -1 if read as signed, a time before
    // 1970.
    far.set_messagetimestamp(seconds);
    auto evt = client->ParseWebMessage(types::JID{}, far);
    ASSERT_OK(evt.error());
    EXPECT_EQ(evt->Info.Timestamp, types::Time::max()) << seconds;
  }

  // Own messages need the own device JID.
  auto unpaired = client::NewClientImpl(MakeDevice(false));
  auto own = unpaired->ParseWebMessage({}, web(Key(peer, true, "I")));
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().Message(), "the store doesn't contain a device JID");
}

// Three unusable items come before the good one, each failing at a later stage: no response, bytes
// that do not parse, a message without a sender. A failure must skip its own item and not the
// rest.
TEST_F(ClientFixture, PlaceholderResendResponseDispatchesEachReadableItem) {
  client = MakeClient();
  std::vector<events::Message> got;
  std::mutex got_mu;
  // Declared after got and got_mu, so it is destroyed before them. The handler below refers to
  // both and must not run once they are gone.
  auto stop = StopAtExit();
  client->AddEventHandler([&](const events::Event& e) {
    if (auto* m = events::As<events::Message>(e)) {
      std::lock_guard<std::mutex> lk(got_mu);
      got.push_back(*m);
    }
  });
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage resp;
  resp.set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  resp.set_stanzaid("REQ1");
  resp.add_peerdataoperationresult();  // no resend response
  resp.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes("\xff\xff\xff");
  WAWebProtobufsWeb::WebMessageInfo no_sender;
  *no_sender.mutable_key() = Key("120363000@g.us", false, "X");
  // This item is valid protobuf but is a group message without a participant, so it gets past
  // decoding and fails in ParseWebMessage.
  resp.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes(no_sender.SerializeAsString());
  WAWebProtobufsWeb::WebMessageInfo good;
  *good.mutable_key() = Key("6281111111111@s.whatsapp.net", false, "OK1");
  good.mutable_message()->set_conversation("kembali");
  resp.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes(good.SerializeAsString());

  // Called directly, without a connection. The checks follow without waiting, so the events must
  // have been dispatched by the time this returns. The log lines number the items from 1.
  client->handlePlaceholderResendResponse(resp);
  EXPECT_TRUE(logs->Contains("Handling response to placeholder resend request REQ1 with 4 items"));
  EXPECT_TRUE(logs->Contains("Missing response in item #1 of response to REQ1"));
  EXPECT_TRUE(
      logs->Contains("Failed to unmarshal protobuf web message in item #2 of response to REQ1"));
  EXPECT_TRUE(logs->Contains(
      "Failed to parse web message info in item #3 of response to REQ1: couldn't find sender of "
      "message X"));
  std::lock_guard<std::mutex> lk(got_mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Info.ID, "OK1");
  // The response's stanza id is passed on in the event, so that a handler can tell which request
  // brought the message back.
  EXPECT_EQ(got[0].UnavailableRequestID, "REQ1");
  EXPECT_EQ(events::MessageText(*got[0].Message), "kembali");
}

}  // namespace
}  // namespace clienttest
