// SendMessage end to end: wasim's simulated users list their devices, hand
// out prekey bundles, decrypt what the client sends and acknowledge it.
#include <signal/protocol.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "client/send/message_attrs.h"
#include "client/prekeys/prekeys.h"
#include "proto/WAAdv.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/signal_context.h"
#include "store/signal_ref.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"

namespace clienttest {
namespace {

using WAWebProtobufsE2E::Message;

const char* kOwnUser = "6281234567890";  // the account; the client is its device 7
const char* kPeerUser = "6281111111111";

// Ack plan that withholds the acknowledgement of every message. With it installed, a send can only
// end through its own timeout or the caller's context, which is what the timeout tests tell apart.
wasim::AckPlan DropAcks(const binary::Node&) {
  wasim::AckPlan p;
  p.drop = true;
  return p;
}

bool IsMessage(const binary::Node& n) { return n.Tag == "message"; }

// The "to" elements of a sent message, by device.
std::map<types::JID, binary::Node> EncByDevice(const binary::Node& msg) {
  // Keyed by device, so a second "to" element for the same device would replace the first and the
  // map would still show one entry. Each "to" has to carry a jid attribute that holds a JID.
  std::map<types::JID, binary::Node> out;
  for (const auto& to : msg.GetChildByTag("participants").GetChildren()) {
    out[*to.Attrs.Find("jid")->AsJID()] = to.GetChildByTag("enc");
  }
  return out;
}

// Base for the send tests: a peer with devices 0 and 5, the own phone as device 0, and a logged-in
// client as own device 7. One text to the peer therefore makes three ciphertexts, and the receive
// counts in these tests are multiples of that.
class SendFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerUser, {0, 5});
    users->AddUser(kOwnUser, {0});  // the account's phone; the client's device 7 is listed too
    client = MakeClient();
    // The stored account is what the "device-identity" element carries next to prekey messages;
    // the first test compares that element with these serialized bytes.
    client->Store->Account = Account();
    ConnectAndLogin();
  }

  // The n-th "message" element the service received (0-based).
  binary::Node SentMessage(size_t n) {
    // Counts every message element that came in to the service since the fixture started, in the
    // order recorded. Copies resent after a reconnect count too, so index 1 may be a second
    // message or the same one again.
    std::vector<binary::Node> msgs;
    for (const auto& r : service->Records()) {
      if (r.dir == wasim::Direction::kIn && IsMessage(r.node)) msgs.push_back(r.node);
    }
    // This expectation does not stop the test, so a message that is missing yields an empty node
    // below instead of an index past the end, and the caller's own checks then fail on it.
    EXPECT_GT(msgs.size(), n);
    return msgs.size() > n ? msgs[n] : binary::Node{};
  }
};

// Follows three sends through the life of a session: the first fetches device lists and bundles,
// the second reuses both, and the third, made after every device has answered, no longer needs
// prekey messages or the identity element.
TEST_F(SendFixture, TextReachesEveryRecipientDeviceAndTheOtherOwnDevices) {
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("halo"));
  ASSERT_OK(err);
  EXPECT_EQ(res.Sender, client->Store->GetJID());
  EXPECT_FALSE(types::IsZeroTime(res.Timestamp));

  binary::Node msg = SentMessage(0);
  EXPECT_EQ(Attr(msg, "id"), res.MessageID);
  EXPECT_EQ(Attr(msg, "type"), "text");
  EXPECT_EQ(Attr(msg, "to"), User(kPeerUser).String());
  auto encs = EncByDevice(msg);
  std::set<types::JID> got;
  for (const auto& [jid, enc] : encs) {
    got.insert(jid);
    EXPECT_EQ(Attr(enc, "v"), "2");
    EXPECT_EQ(Attr(enc, "type"), "pkmsg") << jid.String();
  }
  // No copy for the sending device (own device 7).
  EXPECT_EQ(
      got, (std::set<types::JID>{Device(kPeerUser, 0), Device(kPeerUser, 5), Device(kOwnUser, 0)}));
  auto identity = msg.GetOptionalChildByTag("device-identity");
  ASSERT_TRUE(identity.has_value());
  std::string encoded;
  client->Store->Account->SerializeToString(&encoded);
  EXPECT_EQ(*identity->Content.AsBytes(), binary::Bytes::Copy(encoded));

  ASSERT_TRUE(users->WaitReceived(3, 5s));
  std::map<types::JID, wasim::ReceivedMessage> by_device;
  // Only one message has been sent so far, so each device has one entry; with more, the later
  // reading would replace the earlier one.
  for (const auto& r : users->Received()) by_device[r.device] = r;
  for (uint16_t d : {0, 5}) {
    const auto& r = by_device[Device(kPeerUser, d)];
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.paddingOK);
    EXPECT_EQ(r.text, "halo");
    // The recipient's copies name no destination. Only the copy for the own phone does, because
    // that device has to learn which chat the message belongs to.
    EXPECT_EQ(r.destination, "");
  }
  const auto& own = by_device[Device(kOwnUser, 0)];
  EXPECT_EQ(own.error, "");
  EXPECT_EQ(own.text, "halo");
  EXPECT_EQ(own.destination, User(kPeerUser).String());

  // Until a device has answered, its session still sends prekey messages
  // (and so the identity); device lists and bundles are not asked again.
  auto [res2, err2] =
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("lagi"));
  ASSERT_OK(err2);
  binary::Node second = SentMessage(1);
  EXPECT_TRUE(second.GetOptionalChildByTag("device-identity").has_value());
  for (const auto& [jid, enc] : EncByDevice(second))
    EXPECT_EQ(Attr(enc, "type"), "pkmsg") << jid.String();
  // Both counts stay at 1 after two sends: the second one takes the device list from the cache and
  // encrypts in the sessions the first one built.
  EXPECT_EQ(users->UsyncQueries(), 1);
  EXPECT_EQ(users->PreKeyFetches(), 1);

  // Each device answers; the client reads the answers in its sessions.
  for (const auto& dev : {Device(kPeerUser, 0), Device(kPeerUser, 5), Device(kOwnUser, 0)}) {
    auto reply = users->Reply(dev, "ok");
    ASSERT_TRUE(reply.ok()) << dev.String() << ": " << reply.error().Message();
    // The reply is decrypted directly against the client's store, without passing through the
    // connection. Reading it completes the session with that device, which is what turns the next
    // ciphertext from "pkmsg" into "msg".
    auto plain = store::sig::Decrypt(util::Context::Background(), *client->Store,
                                     dev.SignalAddress(), *reply);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
  }
  auto [res3, err3] =
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("ketiga"));
  ASSERT_OK(err3);
  binary::Node third = SentMessage(2);
  // The identity element goes along only when at least one ciphertext is a prekey message; here
  // all three are plain "msg", so it is gone.
  EXPECT_FALSE(third.GetOptionalChildByTag("device-identity").has_value());
  auto encs3 = EncByDevice(third);
  EXPECT_EQ(encs3.size(), 3u);
  for (const auto& [jid, enc] : encs3) EXPECT_EQ(Attr(enc, "type"), "msg") << jid.String();
  // Three sends to three devices each make nine readings.
  ASSERT_TRUE(users->WaitReceived(9, 5s));
  for (const auto& r : users->Received()) {
    EXPECT_EQ(r.error, "") << r.device.String();
    if (r.id == res3.MessageID) {
      EXPECT_EQ(r.text, "ketiga");
    }
  }
  EXPECT_NE(res.MessageID, res2.MessageID);
}

TEST_F(SendFixture, GivenIDIsUsedUnchanged) {
  client::SendOptions opts;
  opts.MessageID = "CUSTOM-ID-1";
  auto [res, err] =
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"), opts);
  ASSERT_OK(err);
  // The id lacks the "3EB0" prefix of generated ones and is still neither rejected nor rewritten;
  // the result and the wire must agree on it.
  EXPECT_EQ(res.MessageID, "CUSTOM-ID-1");
  EXPECT_EQ(Attr(SentMessage(0), "id"), "CUSTOM-ID-1");
}

TEST_F(SendFixture, ServerErrorInTheAcknowledgementKeepsTheResult) {
  users->SetAckPlan([](const binary::Node&) {
    wasim::AckPlan p;
    // The acknowledgement arrives but carries an error code. The send then fails with that code in
    // its text, and the error still matches the general ErrServerReturnedError.
    p.error = 479;
    return p;
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "server returned error 479");
  EXPECT_TRUE(err.Is(client::ErrServerReturnedError()));
  // The result is filled in beside the error, so a caller can still tell which message the service
  // refused and when.
  EXPECT_FALSE(types::IsZeroTime(res.Timestamp));
  // A generated id is "3EB0" plus 18 hex digits, so 4 + 18 = 22 characters.
  EXPECT_EQ(res.MessageID.size(), 22u);
}

TEST_F(SendFixture, NoAcknowledgementTimesOut) {
  users->SetAckPlan(DropAcks);
  client::SendOptions opts;
  // Short, because the acknowledgement never comes and the test lasts as long as this timeout.
  opts.Timeout = 200ms;
  auto [res, err] =
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"), opts);
  EXPECT_TRUE(err.Is(client::ErrMessageTimedOut())) << err.Message();
  EXPECT_EQ(err.Message(), "timed out waiting for message send response");
  EXPECT_FALSE(res.MessageID.empty());
}

TEST_F(SendFixture, NegativeTimeoutWaitsForTheCallersContext) {
  users->SetAckPlan(DropAcks);
  client::SendOptions opts;
  // A negative timeout switches off the send's own timer. Only the 300 ms context below can end
  // the wait, which is why the error is the context's deadline and not ErrMessageTimedOut.
  opts.Timeout = -1s;
  auto ctx = util::Context::WithTimeout(util::Context::Background(), 300ms);
  auto [res, err] = client->SendMessage(ctx, User(kPeerUser), Text("x"), opts);
  EXPECT_TRUE(err.Is(util::ErrDeadlineExceeded())) << err.Message();
}

TEST_F(SendFixture, SecondSendWaitsForTheFirstAcknowledgement) {
  users->SetAckPlan([](const binary::Node& msg) {
    // Only the first message's acknowledgement is held.
    wasim::AckPlan p;
    p.hold = Attr(msg, "id") == "FIRST";
    return p;
  });
  std::mutex mu;
  std::condition_variable cv;
  bool second_waiting = false;
  // The hook runs on the sending thread just before it waits for the send lock. It tells the test
  // that the second send has got that far, so the silence checked later means waiting and not a
  // slow start.
  client->sendState.beforeSendLock = [&](const std::string& id) {
    if (id != "SECOND") return;
    std::lock_guard<std::mutex> lk(mu);
    second_waiting = true;
    cv.notify_all();
  };
  client::SendOptions first_opts;
  first_opts.MessageID = "FIRST";
  std::pair<client::SendResult, util::Error> first;
  std::thread t1([&] {
    first =
        client->SendMessage(util::Context::Background(), User(kPeerUser), Text("1"), first_opts);
  });
  // The second thread may start only once the first message is on the wire, since the first send
  // then holds the lock; otherwise "SECOND" might take it first and the order below would be
  // reversed.
  EXPECT_TRUE(service->WaitForNode(
      [](const binary::Node& n) { return IsMessage(n) && Attr(n, "id") == "FIRST"; }, 5s));

  client::SendOptions second_opts;
  second_opts.MessageID = "SECOND";
  std::pair<client::SendResult, util::Error> second;
  std::thread t2([&] {
    second =
        client->SendMessage(util::Context::Background(), User(kPeerUser), Text("2"), second_opts);
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return second_waiting; }));
  }
  // While the first acknowledgement is held, the second message is not sent.
  auto early = service->WaitForNode(
      [](const binary::Node& n) { return IsMessage(n) && Attr(n, "id") == "SECOND"; }, 300ms);
  EXPECT_FALSE(early.has_value());
  // Until this call the first send keeps waiting, and so does the second behind it; both joins
  // depend on it.
  users->ReleaseHeldAcks();
  t1.join();
  t2.join();
  ASSERT_OK(first.second);
  ASSERT_OK(second.second);
  // The second send was at the lock before the 300 ms watch above began, and the acknowledgement
  // was released only after it ended. The lock wait is therefore close to 300 ms or longer, and
  // 200 ms leaves some margin.
  EXPECT_GT(second.first.Timings.LockWait, 200ms);
  // In the service's record the first ack goes out before the second message comes in.
  int ack_index = -1, second_index = -1, i = 0;
  for (const auto& r : service->Records()) {
    if (r.dir == wasim::Direction::kOut && r.node.Tag == "ack" && Attr(r.node, "id") == "FIRST")
      ack_index = i;
    if (r.dir == wasim::Direction::kIn && IsMessage(r.node) && Attr(r.node, "id") == "SECOND")
      second_index = i;
    ++i;
  }
  // Both indexes start at -1 for "not found". Requiring the acknowledgement's index to be 0 or
  // more keeps the comparison below from passing on an acknowledgement that was never recorded;
  // the second message must then have been found too.
  ASSERT_GE(ack_index, 0);
  EXPECT_GT(second_index, ack_index);
  // The hook captures locals of this test by reference, so it is removed before they go out of
  // scope, and only after both sending threads have been joined.
  client->sendState.beforeSendLock = nullptr;
}

const char* kOtherUser = "6282222222222";

// Waits for a flag set by another thread; false after 10 s.
bool WaitFlag(std::mutex& mu, std::condition_variable& cv, const bool& flag) {
  // Takes the mutex itself, so the caller must not hold it, and the flag must be written under the
  // same mutex. The condition is tested before the first wait, so a flag set earlier returns at
  // once.
  std::unique_lock<std::mutex> lk(mu);
  return cv.wait_for(lk, 10s, [&] { return flag; });
}

// The acknowledgement of a message to one chat is held: a message to
// another chat is sent and acknowledged meanwhile.
TEST_F(SendFixture, AcknowledgementWaitsOfDifferentChatsOverlap) {
  users->AddUser(kOtherUser, {0});
  users->SetAckPlan([](const binary::Node& msg) {
    wasim::AckPlan p;
    // Only the message with this id is held; the one to the other chat gets its acknowledgement
    // straight away.
    p.hold = Attr(msg, "id") == "HELD";
    return p;
  });
  std::mutex mu;
  std::condition_variable cv;
  bool first_done = false, second_done = false;
  client::SendOptions held;
  held.MessageID = "HELD";
  std::pair<client::SendResult, util::Error> first, second;
  std::thread t1([&] {
    first = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("1"), held);
    std::lock_guard<std::mutex> lk(mu);
    first_done = true;
    cv.notify_all();
  });
  ASSERT_TRUE(service->WaitForNode(
      [](const binary::Node& n) { return IsMessage(n) && Attr(n, "id") == "HELD"; }, 5s));
  std::thread t2([&] {
    second = client->SendMessage(util::Context::Background(), User(kOtherUser), Text("2"));
    std::lock_guard<std::mutex> lk(mu);
    second_done = true;
    cv.notify_all();
  });
  const bool overlapped = WaitFlag(mu, cv, second_done);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(overlapped) << "the second send waited for the first one's acknowledgement";
    // The first send must still be open here, or the two waits would not have overlapped and the
    // second send's success would prove nothing.
    EXPECT_FALSE(first_done);
  }
  // Exactly one acknowledgement is being kept back, so the second message was not caught by the
  // plan as well.
  EXPECT_EQ(users->HeldAcks(), 1u);
  users->ReleaseHeldAcks();
  t1.join();
  t2.join();
  ASSERT_OK(first.second);
  ASSERT_OK(second.second);
}

// The acknowledgements of one recipient never come: its send times out,
// sends to another chat go through meanwhile.
TEST_F(SendFixture, WithheldAcknowledgementTimesOutOnlyItsOwnSend) {
  users->AddUser(kOtherUser, {0});
  users->SetAckPlan([](const binary::Node& msg) {
    wasim::AckPlan p;
    // Chosen by recipient and not by id: everything to the peer goes unanswered, everything to the
    // other chat is acknowledged.
    p.drop = Attr(msg, "to") == User(kPeerUser).String();
    return p;
  });
  std::mutex mu;
  std::condition_variable cv;
  bool first_done = false;
  client::SendOptions opts;
  // Has to be long enough for three complete sends to the other chat to finish before the first
  // one expires, since the test then checks that the first is still waiting.
  opts.Timeout = 5s;
  std::pair<client::SendResult, util::Error> first;
  std::thread t1([&] {
    first = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("1"), opts);
    std::lock_guard<std::mutex> lk(mu);
    first_done = true;
    cv.notify_all();
  });
  // Makes sure the first message has left and its send is waiting for the acknowledgement before
  // the others begin.
  ASSERT_TRUE(service->WaitForNode(
      [](const binary::Node& n) {
        return IsMessage(n) && Attr(n, "to") == User(kPeerUser).String();
      },
      5s));
  for (int i = 0; i < 3; ++i) {
    auto [res, err] = client->SendMessage(util::Context::Background(), User(kOtherUser),
                                          Text("other " + std::to_string(i)), opts);
    ASSERT_OK(err);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_FALSE(first_done);
  }
  t1.join();
  // The first send ends with its own timeout, although acknowledgements for the other chat kept
  // arriving meanwhile.
  EXPECT_TRUE(first.second.Is(client::ErrMessageTimedOut())) << first.second.Message();
}

// The Signal message counter of a "to" element's ciphertext.
std::optional<uint32_t> Counter(const binary::Node& enc) {
  // Reads the counter from the serialized message without decrypting, as a Signal message carries
  // it in the clear part. Gives nothing when the node has no byte content or the bytes do not
  // parse.
  const binary::Bytes* raw = enc.Content.AsBytes();
  if (raw == nullptr) return std::nullopt;
  if (Attr(enc, "type") == "pkmsg") {
    store::sig::PreKeySignalMessage msg;
    if (pre_key_signal_message_deserialize(msg.out(), raw->data(), raw->size(),
                                           store::sig::GlobalContext()) != 0)
      return std::nullopt;
    // A prekey message wraps an ordinary Signal message, and the counter belongs to the inner one.
    // The inner message is owned by the outer, so it is read while msg is still alive.
    return signal_message_get_counter(pre_key_signal_message_get_signal_message(msg.get()));
  }
  store::sig::SignalMessage msg;
  if (signal_message_deserialize(msg.out(), raw->data(), raw->size(),
                                 store::sig::GlobalContext()) != 0)
    return std::nullopt;
  return signal_message_get_counter(msg.get());
}

// Sends to two chats from two threads at once: every device, the account's
// own phone included (it gets a copy of both chats), receives its
// ciphertexts in the order they were made, so it never needs a skipped key.
TEST_F(SendFixture, EveryDeviceGetsItsCiphertextsInTheOrderMade) {
  users->AddUser(kOtherUser, {0, 2});
  // Each thread sends its eight messages one after another to a single chat. The two threads meet
  // only at the own phone, whose one session serves both chats.
  auto send_many = [&](const char* user) {
    for (int i = 0; i < 8; ++i) {
      auto [res, err] = client->SendMessage(util::Context::Background(), User(user),
                                            Text(std::string(user) + " " + std::to_string(i)));
      EXPECT_OK(err);
    }
  };
  std::thread a([&] { send_many(kPeerUser); });
  std::thread b([&] { send_many(kOtherUser); });
  a.join();
  b.join();
  std::map<types::JID, std::vector<uint32_t>> counters;
  for (const auto& r : service->Records()) {
    // The records are in the order the service saw them, so each device's list of counters shows
    // the order in which its ciphertexts reached the wire.
    if (r.dir != wasim::Direction::kIn || !IsMessage(r.node)) continue;
    for (const auto& [device, enc] : EncByDevice(r.node)) {
      auto c = Counter(enc);
      ASSERT_TRUE(c.has_value()) << device.String();
      counters[device].push_back(*c);
    }
  }
  // Two chats with eight messages each, all copied to the phone.
  EXPECT_EQ(counters[Device(kOwnUser, 0)].size(), 16u);
  for (const auto& [device, seen] : counters) {
    for (size_t i = 1; i < seen.size(); ++i) {
      // No device answers in this test, so each session stays on one sending chain and its counter
      // grows by one per ciphertext. A swap shows as a step other than +1: counters 3, 5, 4 would
      // fail at the 5.
      EXPECT_EQ(seen[i], seen[i - 1] + 1) << device.String() << " at " << i;
    }
  }
  // The peer's two devices read eight messages each, which makes 16; the other user's two devices
  // make another 16; the own phone reads all 16 itself.
  ASSERT_TRUE(users->WaitReceived(16 + 16 + 16, 10s));
  for (const auto& r : users->Received()) EXPECT_EQ(r.error, "") << r.device.String();
}

TEST_F(SendFixture, ContentKindsSetTheEncAttributes) {
  Message reaction;
  reaction.mutable_reactionmessage()->set_text("👍");
  Message vote;
  // Calling the mutable accessor is enough to make the submessage present, and its presence alone
  // decides the type here; no vote content is needed.
  vote.mutable_pollupdatemessage();
  Message edit;
  edit.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  edit.mutable_protocolmessage()->mutable_key()->set_id("OLD");
  *edit.mutable_protocolmessage()->mutable_editedmessage() = Text("new");
  Message image;
  image.mutable_imagemessage()->set_url("https://example.invalid/x");
  struct Case {
    const char* name;
    // In the strings that follow, "<absent>" is what Attr returns for a missing attribute, so a
    // row also checks which attributes must not be there.
    Message msg;
    std::string type;
    std::string decrypt_fail;
    std::string mediatype;
    std::string edit;
  };
  std::vector<Case> cases{
      {"reaction", reaction, "reaction", "hide", "<absent>", "<absent>"},
      {"poll vote", vote, "poll", "hide", "<absent>", "<absent>"},
      {"edit", edit, "text", "hide", "<absent>", "1"},
      {"image", image, "media", "<absent>", "image", "<absent>"},
      {"text", Text("t"), "text", "<absent>", "<absent>", "<absent>"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), c.msg);
    ASSERT_OK(err);
    // Relies on every case sending exactly one message: the n-th case is then the n-th message the
    // service received.
    binary::Node msg = SentMessage(n++);
    EXPECT_EQ(Attr(msg, "type"), c.type);
    EXPECT_EQ(Attr(msg, "edit"), c.edit);
    auto encs = EncByDevice(msg);
    EXPECT_EQ(encs.size(), 3u);
    for (const auto& [jid, enc] : encs) {
      EXPECT_EQ(Attr(enc, "decrypt-fail"), c.decrypt_fail) << jid.String();
      EXPECT_EQ(Attr(enc, "mediatype"), c.mediatype) << jid.String();
    }
    if (c.type == "poll") {
      // Type "poll" alone does not say what the message does with the poll; the meta element marks
      // it as a vote.
      auto meta = msg.GetOptionalChildByTag("meta");
      ASSERT_TRUE(meta.has_value());
      EXPECT_EQ(Attr(*meta, "polltype"), "vote");
    }
  }
}

TEST_F(SendFixture, PrekeyFetchFailureKeepsDevicesWithSessions) {
  // Builds sessions with devices 0 and 5 and with the own phone, and caches both users' device
  // lists. The second send depends on all of these.
  ASSERT_OK(client->SendMessage(util::Context::Background(), User(kPeerUser), Text("a")).second);
  // The peer adds a device; its bundle cannot be fetched.
  users->AddUser(kPeerUser, {0, 5, 9});
  {
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    // Without this the second send would take the peer's two-device list from the cache and never
    // learn of device 9. The own account's list stays cached, so the handler below need not answer
    // for it.
    client->sendState.userDevicesCache.erase(User(kPeerUser));
  }
  users->SetFallback([](const binary::Node&) { return wasim::IQAction::Default(); });
  // Fail the bundle request for the new device with an IQ error.
  service->SetIQHandler([&](const binary::Node& iq) {
    // Requests in the "encrypt" namespace, which is where bundles are asked for, are refused.
    const binary::Value* xmlns = iq.Attrs.Find("xmlns");
    if (xmlns && xmlns->AsString() && *xmlns->AsString() == "encrypt") {
      return wasim::IQAction::Answer(binary::Node{
          "iq",
          {{"type", "error"}},
          binary::Nodes{binary::Node{"error", {{"code", "500"}, {"text", "internal"}}, {}}}});
    }
    // Every other request gets this one answer, a device list naming the peer's devices 0, 5 and
    // 9.
    return wasim::IQAction::Answer(binary::Node{
        "iq",
        {{"type", "result"}},
        binary::Nodes{binary::Node{
            "usync",
            {},
            binary::Nodes{binary::Node{
                "list",
                {},
                binary::Nodes{binary::Node{
                    "user",
                    {{"jid", User(kPeerUser)}},
                    binary::Nodes{binary::Node{
                        "devices",
                        {},
                        binary::Nodes{binary::Node{
                            "device-list",
                            {},
                            binary::Nodes{binary::Node{"device", {{"id", "0"}}, {}},
                                          binary::Node{"device", {{"id", "5"}}, {}},
                                          binary::Node{"device", {{"id", "9"}}, {}}}}}}}}}}}}}});
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("b"));
  // A refused bundle request does not fail the send as long as other devices can be encrypted for
  // from their sessions; the device without one is left out and logged.
  ASSERT_OK(err);
  auto encs = EncByDevice(SentMessage(1));
  EXPECT_EQ(encs.count(Device(kPeerUser, 0)), 1u);
  EXPECT_EQ(encs.count(Device(kPeerUser, 5)), 1u);
  EXPECT_EQ(encs.count(Device(kPeerUser, 9)), 0u);
  EXPECT_TRUE(logs->Contains("Failed to fetch prekeys for"));
}

// Without a session and without a bundle for any device of the recipient,
// nothing is sent: an empty message would be accepted by the service and
// look delivered.
TEST_F(SendFixture, NoDeviceOfTheRecipientReachedIsAnError) {
  users->SetOverride([](const binary::Node& iq) {
    const binary::Value* xmlns = iq.Attrs.Find("xmlns");
    // Only requests with a "key" child, the ones that ask for bundles, are refused; the rest of
    // the "encrypt" namespace keeps its default handling.
    if (xmlns && xmlns->AsString() && *xmlns->AsString() == "encrypt" &&
        iq.GetOptionalChildByTag("key")) {
      return wasim::IQAction::Answer(binary::Node{
          "iq",
          {{"type", "error"}},
          binary::Nodes{binary::Node{"error", {{"code", "500"}, {"text", "internal"}}, {}}}});
    }
    return wasim::IQAction::Default();
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("a"));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(service->CountNodes(IsMessage), 0u);
}

// Device discovery that finds no device of the recipient (a number not on
// WhatsApp, or an answer that leaves the user out) ends the send with an
// error; no message goes out with copies for our own devices only.
TEST_F(SendFixture, RecipientWithoutDevicesIsAnErrorAndNothingIsSent) {
  const std::string unknown = "6289990001111";
  struct Case {
    const char* name;
    std::string user;
    // The first case asks for a user the simulation does not know. The second uses a known user
    // but removes it from the answer, so both ways to an empty device list must end in the same
    // error.
    bool leaveOut;  // the usync answer lists nobody
  };
  for (const Case& c : {Case{"number not on WhatsApp", unknown, false},
                        Case{"user left out of the answer", kPeerUser, true}}) {
    SCOPED_TRACE(c.name);
    users->SetOverride([&](const binary::Node& iq) {
      const binary::Value* xmlns = iq.Attrs.Find("xmlns");
      if (c.leaveOut && xmlns && xmlns->AsString() && *xmlns->AsString() == "usync") {
        return wasim::IQAction::Answer(binary::Node{
            "iq",
            {{"type", "result"}},
            binary::Nodes{binary::Node{"usync", {}, binary::Nodes{binary::Node{"list", {}, {}}}}}});
      }
      return wasim::IQAction::Default();
    });
    auto [res, err] = client->SendMessage(util::Context::Background(), User(c.user), Text("x"));
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.Is(client::ErrNoRecipientDevices())) << err.Message();
    EXPECT_EQ(err.Message(), "no WhatsApp devices found for " + User(c.user).String());
    // The count covers the whole test, so it also confirms in the second case that the first one
    // sent nothing.
    EXPECT_EQ(service->CountNodes(IsMessage), 0u);
  }
}

TEST_F(SendFixture, DisconnectWhileWaitingResendsTheSameNodeOnce) {
  std::atomic<int> seen{0};
  users->SetAckPlan([&](const binary::Node&) {
    wasim::AckPlan p;
    // fetch_add returns the value before the increment: 0 for the first copy, which drops the
    // connection, and 1 for the resent copy, which is acknowledged normally.
    p.disconnect = seen.fetch_add(1) == 0;
    return p;
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"));
  ASSERT_OK(err);
  // One handshake for the login and one for the reconnect.
  EXPECT_EQ(service->Handshakes(), 2);
  binary::Node first = SentMessage(0), second = SentMessage(1);
  EXPECT_EQ(Attr(first, "id"), res.MessageID);
  // The resend must not encrypt again: that would advance each session's counter and change the
  // ciphertexts, and the two nodes would differ. Reusing the node also keeps the id, so both
  // copies are recognisably one message.
  EXPECT_EQ(first.XMLString(), second.XMLString());  // the same bytes again
  EXPECT_GT(res.Timings.Resend, util::Duration::zero());
  EXPECT_FALSE(types::IsZeroTime(res.Timestamp));
}

// The acknowledgement of the frame resent after a reconnect never comes:
// the send still ends at its deadline and the next send goes through.
TEST_F(SendFixture, LostAcknowledgementAfterAReconnectEndsAtTheDeadline) {
  std::atomic<int> seen{0};
  users->SetAckPlan([&](const binary::Node&) {
    wasim::AckPlan p;
    const int n = seen.fetch_add(1);
    p.disconnect = n == 0;  // the first copy: the connection drops
    p.drop = n == 1;        // the resent copy: no acknowledgement
    return p;
  });
  client::SendOptions opts;
  opts.Timeout = 2s;
  // Only a guard: without a deadline of its own the send would end here.
  auto guard = util::Context::WithTimeout(util::Context::Background(), 30s);
  auto [res, err] = client->SendMessage(guard, User(kPeerUser), Text("x"), opts);
  // This error comes from the 2 s timeout of the send. Had the guard ended it, the error would be
  // the context's deadline instead.
  EXPECT_TRUE(err.Is(client::ErrMessageTimedOut())) << err.Message();
  // Two copies in total: the original and one resend. The timeout does not start another.
  EXPECT_EQ(seen.load(), 2);
  // This is the third call of the plan, with n = 2, so it is neither disconnected nor dropped. It
  // would hang or fail if the timed-out send had kept the send lock.
  auto [res2, err2] = client->SendMessage(guard, User(kPeerUser), Text("y"), opts);
  ASSERT_OK(err2);
}

// The connection drops while the recipient's devices are looked up: the
// message node is written once, on the new connection, and its ack there
// ends the send.
TEST_F(SendFixture, DisconnectBeforeTheNodeIsWrittenSendsItOnce) {
  std::atomic<bool> dropped{false};
  users->SetOverride([&](const binary::Node& iq) {
    const binary::Value* xmlns = iq.Attrs.Find("xmlns");
    // The exchange comes last in the condition, so only a usync request can use up the single
    // drop. It returns the old value, so the repeated query on the new connection is answered
    // normally.
    if (xmlns && xmlns->AsString() && *xmlns->AsString() == "usync" && !dropped.exchange(true)) {
      return wasim::IQAction::Drop();
    }
    return wasim::IQAction::Default();
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"));
  ASSERT_OK(err);
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(service->Handshakes(), 2);
  EXPECT_EQ(service->CountNodes(IsMessage), 1u);
  // The node had not been written when the connection went, so nothing was resent and this timing
  // stays zero, unlike in the test where the drop follows the message.
  EXPECT_EQ(res.Timings.Resend, util::Duration::zero());
  ASSERT_TRUE(users->WaitReceived(2, std::chrono::seconds(5)));
  for (const auto& r : users->Received()) EXPECT_EQ(r.error, "") << r.device.String();
}

TEST_F(SendFixture, PeerMessageGoesToOneOwnDeviceWithoutParticipants) {
  const types::JID phone = Device(kOwnUser, 0);
  Message request;
  request.mutable_protocolmessage()->set_type(
      WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  client::SendOptions peer;
  peer.Peer = true;
  // Peer messages need a session with the device.
  auto [r0, e0] = client->SendMessage(util::Context::Background(), phone, request, peer);
  // A peer send does not fetch a bundle to start a session, so it fails until one exists. Device 0
  // is printed without a device part.
  EXPECT_EQ(e0.Message(),
            "failed to encrypt peer message for 6281234567890@s.whatsapp.net: "
            "can't encrypt message for device: no signal session established");

  // An ordinary message also goes to the account's other devices, and that copy creates the
  // session with the phone which the peer message needs.
  ASSERT_OK(
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("start")).second);
  auto [res, err] = client->SendMessage(util::Context::Background(), phone, request, peer);
  ASSERT_OK(err);
  // The refused first attempt put nothing on the wire, so "start" is message 0 and the peer
  // message is message 1.
  binary::Node msg = SentMessage(1);
  EXPECT_EQ(Attr(msg, "category"), "peer");
  EXPECT_EQ(Attr(msg, "type"), "text");
  EXPECT_EQ(Attr(msg, "push_priority"), "high");
  EXPECT_EQ(Attr(msg, "to"), phone.String());
  ASSERT_FALSE(msg.GetChildren().empty());
  // With a single target the ciphertext sits directly under the message, not inside a "to"
  // element.
  EXPECT_EQ(msg.GetChildren()[0].Tag, "enc");
  EXPECT_FALSE(msg.GetOptionalChildByTag("participants").has_value());
  // Still a prekey message (the phone has not answered): the identity follows.
  EXPECT_TRUE(msg.GetOptionalChildByTag("device-identity").has_value());
  // Three copies of "start" and one peer message. The peer message was sent last and has one
  // reader, so it is the last entry.
  ASSERT_TRUE(users->WaitReceived(4, 5s));
  EXPECT_EQ(users->Received().back().device, phone);
  EXPECT_EQ(users->Received().back().error, "");
}

TEST_F(SendFixture, ChannelMessagesAreSentInPlaintext) {
  const types::JID channel = types::NewJID("120363", types::kNewsletterServer);
  Message image;
  image.mutable_imagemessage()->set_url("u");
  client::SendOptions opts;
  // The handle from the upload travels as the "media_id" attribute of the message.
  opts.UploadHandle = "handle-1";
  auto [res, err] = client->SendMessage(util::Context::Background(), channel, image, opts);
  ASSERT_OK(err);
  binary::Node msg = SentMessage(0);
  EXPECT_EQ(Attr(msg, "media_id"), "handle-1");
  EXPECT_EQ(Attr(msg, "type"), "media");
  auto plaintext = msg.GetOptionalChildByTag("plaintext");
  ASSERT_TRUE(plaintext.has_value());
  EXPECT_EQ(Attr(*plaintext, "mediatype"), "image");
  Message decoded;
  // The plaintext element holds the serialized message itself, so it parses without removing any
  // padding.
  ASSERT_TRUE(decoded.ParseFromString(
      std::string(plaintext->Content.AsBytes()->begin(), plaintext->Content.AsBytes()->end())));
  EXPECT_EQ(decoded.imagemessage().url(), "u");

  // A deletion keeps the id of the message it deletes and has no body.
  Message revoke;
  revoke.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  revoke.mutable_protocolmessage()->mutable_key()->set_id("OLD-ID");
  auto [res2, err2] = client->SendMessage(util::Context::Background(), channel, revoke);
  ASSERT_OK(err2);
  // The result reports the id of the deleted message and not a newly generated one, as the
  // deletion is sent under that id.
  EXPECT_EQ(res2.MessageID, "OLD-ID");
  binary::Node del = SentMessage(1);
  EXPECT_EQ(Attr(del, "edit"), "8");
  const binary::Node body = del.GetChildByTag("plaintext");
  // Missing content and zero-length content both count as an empty body.
  EXPECT_TRUE(body.Content.AsBytes() == nullptr || body.Content.AsBytes()->size() == 0);
}

TEST_F(SendFixture, DifferentParticipantHashIsOnlyLogged) {
  users->SetAckPlan([](const binary::Node&) {
    wasim::AckPlan p;
    // Differs from the hash the client works out for its own device list. The message has already
    // been accepted, so the mismatch leads to a warning and the send succeeds.
    p.phash = "2:AAAAAAAA";
    return p;
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"));
  ASSERT_OK(err);
  EXPECT_TRUE(logs->Contains(
      "Server returned different participant list hash when sending to "
      "6281111111111@s.whatsapp.net. Some devices may not have received the message."));
}

TEST_F(SendFixture, ChangedIdentityIsClearedAndTrustedAgain) {
  ASSERT_OK(
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("before")).second);
  // Device 5 is reinstalled; the client learns it when it needs a new session.
  const types::JID dev5 = Device(kPeerUser, 5);
  users->ResetDevice(dev5);
  // With the old session in place the client would go on encrypting in it and never see the new
  // identity. Deleting it forces a bundle fetch, and that bundle carries an identity key that
  // differs from the stored one.
  ASSERT_OK(client->Store->Sessions->DeleteSession(util::Context::Background(),
                                                   dev5.SignalAddress().String()));
  auto [res, err] =
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("after"));
  ASSERT_OK(err);
  EXPECT_EQ(EncByDevice(SentMessage(1)).count(dev5), 1u);
  // The new key first conflicts with the stored one; the client then clears the stored key, tries
  // again, and reports the change as an event.
  EXPECT_TRUE(logs->Contains("clearing stored identity and retrying"));
  EXPECT_TRUE(rec->Wait("*events.IdentityChange"));
  ASSERT_TRUE(users->WaitReceived(6, 5s));
  for (const auto& r : users->Received()) {
    // Device 5 also has a reading of "before", so the message id is needed to pick out the one
    // made with the new session.
    if (r.id == res.MessageID && r.device == dev5) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.text, "after");
    }
  }
}

TEST_F(SendFixture, CallerTypeAttributeReplacesTheCiphertextType) {
  ASSERT_OK(
      client->SendMessage(util::Context::Background(), User(kPeerUser), Text("start")).second);
  // A null bundle means the existing session must be used; the first send has just built it.
  auto enc =
      client->encryptMessageForDevice(util::Context::Background(), {1, 2, 3}, Device(kPeerUser, 5),
                                      nullptr, binary::AttrMap{{"type", "custom"}, {"count", "2"}});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_EQ(Attr(enc->node, "type"), "custom");
  EXPECT_EQ(Attr(enc->node, "count"), "2");
  EXPECT_EQ(Attr(enc->node, "v"), "2");
  // Device 5 has not answered, so its session still makes prekey messages. Once the caller's type
  // replaces "pkmsg", the result no longer reports one.
  EXPECT_FALSE(enc->isPreKey);
  // Neither a session nor a bundle is there to start from, so the call fails instead of fetching
  // one itself.
  auto none = client->encryptMessageForDevice(util::Context::Background(), {1},
                                              Device("6289999", 1), nullptr, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "can't encrypt message for device: no signal session established");
}

TEST_F(SendFixture, FetchedBundleStartsASessionAndMessengerModeAddsNoIdentity) {
  users->AddUser(kPeerUser, {0, 5, 8});
  const types::JID dev8 = Device(kPeerUser, 8), unknown = Device("6280000", 1);
  // The result is per device: the call succeeds as a whole, device 8 gets a bundle, and the
  // unknown device has an entry holding its own error.
  auto fetched = client::fetchPreKeys(*client, util::Context::Background(), {dev8, unknown});
  ASSERT_TRUE(fetched.ok()) << fetched.error().Message();
  ASSERT_EQ(fetched->count(dev8), 1u);
  ASSERT_TRUE((*fetched)[dev8].bundle.has_value());
  EXPECT_EQ((*fetched)[dev8].bundle->DeviceID, 8);
  EXPECT_TRUE((*fetched)[dev8].bundle->PreKeyID.has_value());
  ASSERT_EQ(fetched->count(unknown), 1u);
  // rfind with position 0 only matches at the start of the text, so this tests for the prefix and
  // leaves the rest of the error open.
  EXPECT_EQ((*fetched)[unknown].err.Message().rfind("got error getting prekeys: <error", 0), 0u)
      << (*fetched)[unknown].err.Message();

  client->Messenger = client::MessengerConfig{};
  auto enc = client->encryptMessageForDevice(util::Context::Background(), {1, 2}, dev8,
                                             &*(*fetched)[dev8].bundle, {});
  // Back to the normal mode before the first assertion, so a failed check cannot leave the test
  // with it still set.
  client->Messenger.reset();
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_EQ(Attr(enc->node, "type"), "pkmsg");
  // The ciphertext is a prekey message by its type, but isPreKey tells the sender whether to add
  // the identity, so here the two differ.
  EXPECT_FALSE(enc->isPreKey);  // no identity element in Messenger mode
}

TEST_F(SendFixture, BotRecipientGetsASecretAndPersona) {
  const types::JID bot = types::NewJID("867051314767696", types::kBotServer);
  auto [res, err] = client->SendMessage(util::Context::Background(), bot, Text("hai bot"));
  ASSERT_OK(err);  // the bot has no bundle in wasim: it is left out, the send goes on
  // No simulated device can decrypt the bot's copy, so the content is checked on the message the
  // client recorded for retries, which already has the added secret and metadata.
  auto sent = client->sendState.recentMessages.Get(bot, res.MessageID);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->messagecontextinfo().messagesecret().size(), 32u);
  // The persona id begins with the user part of the bot's JID, followed by "$" and a suffix.
  EXPECT_EQ(sent->messagecontextinfo().botmetadata().personaid(),
            "867051314767696$760019659443059");
  EXPECT_EQ(sent->conversation(), "hai bot");
  EXPECT_TRUE(logs->Contains("Failed to fetch prekey for 867051314767696@bot"));
}

// A message for a bot invoked inside a chat is wrapped for it: the text the
// user wrote reaches the bot as an extended text, whichever form it had.
TEST_F(SendFixture, InlineBotWrapperCarriesTheText) {
  const types::JID bot = types::NewJID("867051314767696", types::kBotServer);
  Message extended;
  extended.mutable_extendedtextmessage()->set_text("lihat https://example.com");
  extended.mutable_extendedtextmessage()->set_title("contoh");
  Message image;
  image.mutable_imagemessage()->set_directpath("/v/foto");
  struct Case {
    const char* name;
    Message message;
    bool hasExtendedText;
    std::string text;
    std::string title;
  };
  const std::vector<Case> cases{
      {"plain text", Text("hai bot"), true, "hai bot", ""},
      {"extended text", extended, true, "lihat https://example.com", "contoh"},
      {"no text", image, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::SendOptions opts;
    // The message still goes to the peer's chat; this option only names the bot it has to be
    // wrapped for.
    opts.InlineBot = bot;
    auto [res, err] =
        client->SendMessage(util::Context::Background(), User(kPeerUser), c.message, opts);
    ASSERT_OK(err);
    // The recorded message is the wrapped form, so the test can look inside it without decrypting
    // anything.
    auto sent = client->sendState.recentMessages.Get(User(kPeerUser), res.MessageID);
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(sent->has_botinvokemessage());
    const Message& invoked = sent->botinvokemessage().message();
    EXPECT_EQ(invoked.has_extendedtextmessage(), c.hasExtendedText);
    // For the image case the submessage is absent and protobuf returns empty defaults, so the
    // empty strings in the table match. The presence check above is what tells this apart from an
    // empty text.
    EXPECT_EQ(invoked.extendedtextmessage().text(), c.text);
    EXPECT_EQ(invoked.extendedtextmessage().title(), c.title);
    // A plain conversation is moved into the extended text, not copied: "hai bot" must appear
    // there and nowhere else.
    EXPECT_FALSE(invoked.has_conversation());
    EXPECT_EQ(invoked.messagecontextinfo().botmetadata().personaid(),
              "867051314767696$760019659443059");
  }
}

// Maps the peer's phone-number devices to hidden user ids.
class MappingContainer : public RecordingContainer {
 public:
  // An empty JID means there is no mapping, so other users keep their phone-number addresses. The
  // device number is carried over, so device 5 of the peer becomes device 5 of the hidden id and
  // the devices keep separate sessions.
  util::Result<types::JID> GetLIDForPN(const store::Ctx&, const types::JID& pn) override {
    if (pn.User != kPeerUser) return types::JID{};
    types::JID lid = types::NewJID("99887766", types::kHiddenUserServer);
    lid.Device = pn.Device;
    return lid;
  }
};

TEST_F(ClientFixture, MappedDevicesAreEncryptedUnderTheirHiddenID) {
  // The container has to be replaced before MakeClient builds the store on it. That is why this
  // test starts from ClientFixture: SendFixture would have made and connected a client already.
  container = std::make_shared<MappingContainer>();
  auto stop = StopAtExit();  // client and service go after users
  wasim::Users users(*service);
  users.AddUser(kPeerUser, {0});
  client = MakeClient();
  ConnectAndLogin();
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"));
  ASSERT_OK(err);
  auto msg = service->WaitForNode(IsMessage, 5s);
  ASSERT_TRUE(msg.has_value());
  auto encs = EncByDevice(*msg);
  EXPECT_EQ(encs.count(Device(kPeerUser, 0)), 1u);  // the wire keeps the phone number
  // The device number is left at 0, which matches the only device the peer has here.
  types::JID lid = types::NewJID("99887766", types::kHiddenUserServer);
  auto under_lid = client->Store->ContainsSession(util::Context::Background(), lid.SignalAddress());
  auto under_pn = client->Store->ContainsSession(util::Context::Background(),
                                                 Device(kPeerUser, 0).SignalAddress());
  ASSERT_TRUE(under_lid.ok() && under_pn.ok());
  // The session must exist under the hidden id alone. A second one under the phone number would
  // give the same device two separate sessions.
  EXPECT_TRUE(*under_lid);
  EXPECT_FALSE(*under_pn);
  ASSERT_TRUE(users.WaitReceived(1, 5s));
  EXPECT_EQ(users.Received()[0].text, "x");
}

// ---- Refusals before anything is sent ----

TEST_F(ClientFixture, SendRefusesDeviceRecipientsAndUnpairedStores) {
  client = MakeClient(/*paired=*/false);
  // This store has no device JID either, yet the recipient error comes back, so the recipient is
  // checked before the login. No connection is made in this test.
  auto [r1, e1] = client->SendMessage(util::Context::Background(), Device(kPeerUser, 3), Text("x"));
  EXPECT_EQ(e1.Message(), "message recipient must be a user JID with no device part");
  EXPECT_TRUE(e1.Is(client::ErrRecipientADJID()));
  auto [r2, e2] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("x"));
  EXPECT_EQ(e2.Message(), "the store doesn't contain a device JID");
  EXPECT_TRUE(e2.Is(client::ErrNotLoggedIn()));
}

TEST_F(ClientFixture, GeneratedIDsHaveTheServiceForm) {
  client = MakeClient();
  // The prefix "3EB0" followed by 18 upper-case hex digits.
  const std::regex form("^3EB0[0-9A-F]{18}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = client->GenerateMessageID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so any repeated id would make it smaller than 50.
  EXPECT_EQ(seen.size(), 50u);  // distinct within the same second
  client->Messenger = client::MessengerConfig{};
  std::string fb = client->GenerateMessageID();
  // In Messenger mode the id consists of decimal digits only, without the prefix.
  EXPECT_TRUE(std::regex_match(fb, std::regex("^[0-9]+$"))) << fb;
}

}  // namespace
}  // namespace clienttest
