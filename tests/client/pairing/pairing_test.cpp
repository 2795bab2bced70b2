// QR pairing against wasim's simulated phone: the QR channel, the checks of
// the pair-success payload, and the undo of a failed pairing.
#include "client/pairing/pairing.h"

#include "binary/attr_utility.h"
#include "proto/WAAdv.pb.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"
#include "types/events/pairing.h"

namespace clienttest {
namespace {

// Runs QR pairing between a client and a simulated phone and checks the outcome in several places:
// the items on the QR channel, the recorded events, the device store and the answer the service
// receives. The usual path is to open the channel on an unpaired client, connect, read a code with
// Next and hand it to the service's Scan. The channel has to be opened before connecting, and only
// while the store holds no ID. Tests that need other service options, or a clean service for each
// case, go through RestartService first, which also drops the current client.
class PairingTest : public ClientFixture {
 protected:
  void RestartService(wasim::Service::Options opts) {
    // The client goes first, so it is not left running against a service that is being destroyed.
    client.reset();
    service.reset();
    auto svc = wasim::Service::Start(std::move(opts));
    // A fatal failure leaves only this function, not the calling test, which would then go on
    // without a service.
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    service = std::move(svc).value();
  }

  // The next item of the channel (an item with event "closed" once the
  // channel is closed and drained).
  static client::QRChannelItem Next(const client::QRChannel& ch) {
    client::QRChannelItem item;
    switch (ch->RecvFor(util::Context::Background(), item, 10s)) {
      case util::ChanStatus::kOk:
        return item;
      case util::ChanStatus::kClosed:
        return {"closed", {}, {}, {}};
      default:
        // Reached when nothing arrives within ten seconds. No test expects this word, so a silent
        // channel shows up as a plain mismatch instead of a hang.
        return {"nothing", {}, {}, {}};
    }
  }

  // A fresh client with a QR channel, connected; returns the first code.
  client::QRChannel StartPairing() {
    client = MakeClient(/*paired=*/false);
    auto ch = client->GetQRChannel(util::Context::Background());
    EXPECT_OK(ch.error());
    // Callers compare the result with nullptr before reading, because this helper cannot end the
    // test itself.
    if (!ch.ok()) return nullptr;
    EXPECT_OK(client->Connect());
    // What comes back is the channel itself, with the first code still waiting to be read by Next.
    return *ch;
  }
};

// A node with no id, or with an id that is not held as a string, simply does not match, so this
// can be run over any traffic.
bool HasID(const binary::Node& n, const std::string& id) {
  const binary::Value* v = n.Attrs.Find("id");
  return v && v->AsString() && *v->AsString() == id;
}

TEST_F(PairingTest, ScanPairsStoresTheIdentityAndLogsInAfter515) {
  auto stop = StopAtExit();
  client::QRChannel ch = StartPairing();
  ASSERT_NE(ch, nullptr);
  client::QRChannelItem first = Next(ch);
  ASSERT_EQ(first.Event, "code");
  EXPECT_EQ(first.Timeout, std::chrono::seconds(60));
  // ref, noise key, identity key, adv secret
  const std::string expected_tail = "," + util::Base64Encode(client->Store->NoiseKey.Pub) + "," +
                                    util::Base64Encode(client->Store->IdentityKey.Pub) + "," +
                                    util::Base64Encode(client->Store->AdvSecretKey);
  // The ref handed out by the service comes first, followed by the three client secrets and keys
  // in this fixed order, all joined with commas.
  EXPECT_EQ(first.Code, service->IssuedRefs().at(0) + expected_tail);

  auto paired = service->Scan(first.Code);
  ASSERT_OK(paired.error());
  // Confirmed means that the service got the client's reply and accepted it, which is more than
  // the client believing that it is paired.
  ASSERT_TRUE(paired->confirmed) << paired->error_code << " " << paired->error_text;
  EXPECT_EQ(paired->key_index, 1u);
  EXPECT_EQ(Next(ch).Event, "success");
  EXPECT_EQ(Next(ch).Event, "closed");

  store::Device& dev = *client->Store;
  ASSERT_TRUE(dev.GetID().has_value());
  EXPECT_EQ(*dev.GetID(), paired->jid);
  EXPECT_EQ(dev.GetLID(), paired->lid);
  EXPECT_EQ(dev.Platform, "android");
  ASSERT_NE(dev.Account, nullptr);
  EXPECT_EQ(dev.Account->accountsignaturekey(),
            std::string(service->AccountKey().Pub.begin(), service->AccountKey().Pub.end()));
  // Only the length is checked here, since the service verifies the signature itself before it
  // confirms.
  EXPECT_EQ(dev.Account->devicesignature().size(), 64u);
  // The main device's identity is stored under the LID's device 0.
  store::Key32 other = store::NewKeyPair().Pub;
  auto trusted_other =
      dev.Identities->IsTrustedIdentity(util::Context::Background(), "123456789012345_1:0", other);
  ASSERT_OK(trusted_other.error());
  EXPECT_FALSE(*trusted_other);
  auto trusted = dev.Identities->IsTrustedIdentity(
      util::Context::Background(), "123456789012345_1:0", service->AccountKey().Pub);
  ASSERT_OK(trusted.error());
  EXPECT_TRUE(*trusted);
  {
    // The inner scope releases the lock before the wait for the login, during which the client may
    // write to the container again.
    std::lock_guard<std::mutex> lk(container->mu);
    EXPECT_GE(container->puts, 1);
    ASSERT_FALSE(container->mappings.empty());
    // Each mapping holds the LID first and the phone number JID second.
    EXPECT_EQ(container->mappings[0].first, paired->lid);
    EXPECT_EQ(container->mappings[0].second, paired->jid);
  }

  // 515, then a login with the new identity, after which the prekeys go up.
  ASSERT_TRUE(rec->Wait(kConnected));
  EXPECT_EQ(rec->Count("*events.PairSuccess"), 1u);
  // The connection is replaced after 515, but that planned reconnect must not be reported as a
  // disconnect.
  EXPECT_EQ(rec->Count(kDisconnected), 0u);
  auto login = service->LastLogin();
  ASSERT_TRUE(login.has_value());
  // The second handshake has to present the new identity instead of registering again: the user
  // part as a number, and the device number assigned during pairing.
  EXPECT_FALSE(login->IsRegistration());
  EXPECT_EQ(login->username, 6281234567890ull);
  EXPECT_EQ(login->device, paired->jid.Device);
  ASSERT_TRUE(Eventually([&] { return service->KeysOf(paired->jid).has_value(); }));
  EXPECT_EQ(service->KeysOf(paired->jid)->prekeys.size(), 50u);
}

// The code and text are what the service is told, while error is the longer message that the local
// channel reports. With reject_locally the scan itself is valid and the refusal comes from the
// callback.
struct FailureCase {
  const char* name;
  wasim::ScanOptions scan;
  bool reject_locally;
  int code;
  const char* text;
  std::string error;
};

TEST_F(PairingTest, RejectedPairingsAnswerWithAnErrorAndLeaveNoID) {
  wasim::ScanOptions bad_hmac;
  bad_hmac.corrupt_hmac = true;
  wasim::ScanOptions hosted_without_prefix;
  hosted_without_prefix.hosted = true;
  // The account claims to be hosted but its HMAC is made without the matching prefix, so the
  // client computes a different value.
  hosted_without_prefix.hmac_with_prefix = false;
  wasim::ScanOptions short_account_key;
  // One byte short of a 32-byte key. The HMAC still matches, so the pairing gets past that check
  // and fails at the signature.
  short_account_key.account_key_length = 31;
  const FailureCase cases[] = {
      {"bad hmac", bad_hmac, false, 401, "hmac-mismatch",
       "invalid device identity HMAC in pair success message"},
      {"hosted hmac without prefix", hosted_without_prefix, false, 401, "hmac-mismatch",
       "invalid device identity HMAC in pair success message"},
      {"31-byte account key", short_account_key, false, 401, "signature-mismatch",
       "invalid device signature in pair success message"},
      {"rejected by PrePairCallback",
       {},
       true,
       500,
       "internal-error",
       "local PrePairCallback rejected pairing"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service, so refs and stanzas from an earlier round cannot affect this
    // one.
    RestartService({});
    // With a fresh recorder, a PairError from an earlier case cannot satisfy the wait further
    // down.
    rec = std::make_shared<EventRecorder>();
    std::vector<std::string> asked;
    // Declared after asked, which the callback captures by reference, so it is destroyed before
    // that vector.
    auto stop = StopAtExit();
    client = MakeClient(/*paired=*/false);
    if (c.reject_locally) {
      client->PrePairCallback = [&asked](const types::JID& jid, const std::string& platform,
                                         const std::string&) {
        asked.push_back(jid.String() + " " + platform);
        return false;
      };
    }
    auto ch = client->GetQRChannel(util::Context::Background());
    ASSERT_OK(ch.error());
    ASSERT_OK(client->Connect());
    client::QRChannelItem code = Next(*ch);
    ASSERT_EQ(code.Event, "code");
    auto result = service->Scan(code.Code, c.scan);
    // A refusal still counts as an answer: Scan succeeds and the refusal is found in the result.
    // Scan returns an error when nobody answers, as in the test of the unsendable confirmation.
    ASSERT_OK(result.error());
    EXPECT_FALSE(result->confirmed);
    EXPECT_EQ(result->error_code, c.code);
    EXPECT_EQ(result->error_text, c.text);
    client::QRChannelItem last = Next(*ch);
    ASSERT_EQ(last.Event, "error");
    EXPECT_EQ(last.Error.Message(), c.error);
    EXPECT_EQ(Next(*ch).Event, "closed");
    EXPECT_TRUE(rec->Wait("*events.PairError"));
    // Both identifiers must be empty afterwards, because a leftover ID would make the next
    // GetQRChannel on this store fail.
    EXPECT_FALSE(client->Store->GetID().has_value());
    EXPECT_TRUE(client->Store->GetLID().IsEmpty());
    if (c.reject_locally) {
      ASSERT_EQ(asked.size(), 1u);
      // The callback sees the JID that is about to be assigned, including device number 1,
      // although nothing of it remains in the store after the refusal.
      EXPECT_EQ(asked[0], "6281234567890:1@s.whatsapp.net android");
    }
  }
}

TEST_F(PairingTest, HostedAccountPairsWithHostedPrefixes) {
  auto stop = StopAtExit();
  client::QRChannel ch = StartPairing();
  ASSERT_NE(ch, nullptr);
  client::QRChannelItem code = Next(ch);
  ASSERT_EQ(code.Event, "code");
  wasim::ScanOptions hosted;
  // The HMAC option stays at its default here, unlike in the rejected hosted case, so the prefixes
  // agree on both sides.
  hosted.hosted = true;
  auto result = service->Scan(code.Code, hosted);
  ASSERT_OK(result.error());
  // wasim checks the device signature with the hosted device prefix.
  EXPECT_TRUE(result->confirmed) << result->error_code << " " << result->error_text;
  EXPECT_EQ(Next(ch).Event, "success");
}

TEST_F(PairingTest, UnsendableConfirmationDeletesTheDevice) {
  auto stop = StopAtExit();
  client::QRChannel ch = StartPairing();
  ASSERT_NE(ch, nullptr);
  // The connection goes away after the checks, just before the
  // confirmation is sent.
  client->PrePairCallback = [this](const types::JID&, const std::string&, const std::string&) {
    client->Disconnect();
    return true;
  };
  client::QRChannelItem code = Next(ch);
  ASSERT_EQ(code.Event, "code");
  wasim::ScanOptions scan;
  // Shortens a wait that is bound to run out, because the connection is gone before any answer can
  // be sent.
  scan.answer_timeout = 3s;
  EXPECT_FALSE(service->Scan(code.Code, scan).ok());  // nobody answers
  client::QRChannelItem last = Next(ch);
  ASSERT_EQ(last.Event, "error");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message depends on how the send failed.
  EXPECT_EQ(last.Error.Message().rfind("failed to send pairing confirmation: ", 0), 0u)
      << last.Error.Message();
  EXPECT_TRUE(rec->Wait("*events.PairError"));
  EXPECT_FALSE(client->Store->GetID().has_value());
  // The undo has to remove the device from the container as well as clear the ID in memory.
  EXPECT_EQ(container->Deletes(), 1);
}

TEST_F(PairingTest, CodeLifetimesFollowTheNumberOfRefs) {
  struct Case {
    int refs;
    std::vector<int> lifetimes;  // 1: the first-code lifetime, 0: the other
  };
  // The longer lifetime belongs to the code that has six refs left, itself included. With 7 refs
  // the first code has seven left and gets 10ms, and the second has six left and gets 30ms. With 5
  // refs that point is never reached, so all are short.
  const Case cases[] = {
      {6, {1, 0, 0, 0, 0, 0}},
      {5, {0, 0, 0, 0, 0}},
      {7, {0, 1, 0, 0, 0, 0, 0}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    wasim::Service::Options opts;
    opts.pair_refs = c.refs;
    RestartService(opts);
    auto stop = StopAtExit();
    client = MakeClient(/*paired=*/false);
    // Set before connecting, so that the first code already uses them and a full run through the
    // refs takes milliseconds instead of minutes.
    client->Timings.QRFirstCodeLifetime = 30ms;
    client->Timings.QRCodeLifetime = 10ms;
    auto ch = client->GetQRChannel(util::Context::Background());
    ASSERT_OK(ch.error());
    ASSERT_OK(client->Connect());
    for (size_t i = 0; i < c.lifetimes.size(); ++i) {
      client::QRChannelItem item = Next(*ch);
      ASSERT_EQ(item.Event, "code") << i;
      // The part before the first comma is the ref, so this checks that the codes use the refs in
      // the order they were issued.
      EXPECT_EQ(item.Code.substr(0, item.Code.find(',')), service->IssuedRefs().at(i));
      EXPECT_EQ(item.Timeout, c.lifetimes[i] ? util::Duration(30ms) : util::Duration(10ms)) << i;
    }
    // Follows the expiry of the last code. With no refs the loop above does not run and this is
    // the very first item.
    EXPECT_EQ(Next(*ch).Event, "timeout");
    EXPECT_EQ(Next(*ch).Event, "closed");
    // The client drops the connection by itself once the codes run out. That happens on another
    // thread, hence the polling.
    EXPECT_TRUE(Eventually([&] { return !client->IsConnected(); }));
  }
}

TEST_F(PairingTest, PairDeviceIsAcknowledgedAndOnlyServerRequestsCount) {
  wasim::Service::Options opts;
  // Keeps the service from sending a request of its own, so the single QR event counted below can
  // only come from the nodes built here.
  opts.send_pair_device = false;
  RestartService(opts);
  auto stop = StopAtExit();
  client = MakeClient(/*paired=*/false);
  ASSERT_OK(client->Connect());
  // Nodes can be pushed only after the handshake is complete.
  ASSERT_TRUE(service->WaitHandshakes(1, 5s));
  auto ref = [](const std::string& r) {
    return binary::Node{"ref", {}, std::vector<uint8_t>(r.begin(), r.end())};
  };
  // Has the right shape but comes from a user instead of the server, so it must be ignored.
  binary::Node from_user{
      "iq",
      {{"from", types::NewJID("123", types::kDefaultUserServer)}, {"type", "set"}, {"id", "u1"}},
      binary::Nodes{binary::Node{"pair-device", {}, binary::Nodes{ref("user-ref")}}}};
  // Comes from the server, but pair-device is not the only child of the iq, and this too must be
  // ignored.
  binary::Node two_children{
      "iq",
      {{"from", types::ServerJID()}, {"type", "set"}, {"id", "t1"}},
      binary::Nodes{binary::Node{"pair-device", {}, binary::Nodes{ref("two-ref")}},
                    binary::Node{"other", {}, {}}}};
  // A stray child between two refs must not spoil the request: it is logged with its index, 1, and
  // skipped.
  binary::Node good{
      "iq",
      {{"from", types::ServerJID()}, {"type", "set"}, {"id", "g1"}},
      binary::Nodes{binary::Node{
          "pair-device", {}, binary::Nodes{ref("r1"), binary::Node{"odd", {}, {}}, ref("r2")}}}};
  ASSERT_OK(service->SendNode(from_user));
  ASSERT_OK(service->SendNode(two_children));
  ASSERT_OK(service->SendNode(good));
  // Sent last, so its answer also marks the point at which the two earlier nodes have been dealt
  // with.
  auto ack = service->WaitForNode([](const binary::Node& n) { return HasID(n, "g1"); }, 5s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->AttrGetter().OptionalString("type"), "result");
  // The event is dispatched even though this test never opened a QR channel.
  ASSERT_TRUE(rec->Wait("*events.QR"));
  // Nodes are handled in order: the two ignored ones came first and got no
  // answer and no event.
  EXPECT_EQ(rec->Count("*events.QR"), 1u);
  EXPECT_EQ(
      service->CountNodes([](const binary::Node& n) { return HasID(n, "u1") || HasID(n, "t1"); }),
      0u);
  EXPECT_TRUE(logs->Contains("pair-device node contains unexpected child tag odd at index 1"));
}

TEST_F(PairingTest, GetQRChannelChecks) {
  auto stop = StopAtExit();
  client = MakeClient(/*paired=*/true);
  auto with_id = client->GetQRChannel(util::Context::Background());
  ASSERT_FALSE(with_id.ok());
  // This failure can be recognised by its error value as well as by its text.
  EXPECT_TRUE(with_id.error().Is(client::ErrQRStoreContainsID()));
  EXPECT_EQ(with_id.error().Message(),
            "GetQRChannel can only be called when there's no user ID in the client's Store");

  client = MakeClient(/*paired=*/false);
  ASSERT_OK(client->Connect());
  auto connected = client->GetQRChannel(util::Context::Background());
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().Message(), "GetQRChannel must be called before connecting");
}

TEST_F(PairingTest, EndingTheContextClosesTheChannelAndDisconnects) {
  auto stop = StopAtExit();
  client = MakeClient(/*paired=*/false);
  // The codes are tied to this context, so cancelling it is the caller's way to give up on
  // pairing.
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  auto ch = client->GetQRChannel(ctx);
  ASSERT_OK(ch.error());
  ASSERT_OK(client->Connect());
  ASSERT_EQ(Next(*ch).Event, "code");
  ctx.Cancel();
  // Cancelling closes the channel without a final word, unlike running out of codes, which sends
  // "timeout" first.
  EXPECT_EQ(Next(*ch).Event, "closed");
  EXPECT_TRUE(Eventually([&] { return !client->IsConnected(); }));
}

TEST_F(PairingTest, CodePairNotificationIsAnsweredWithAnError) {
  auto stop = StopAtExit();
  client = MakeClient(/*paired=*/false);
  // The handler goes by the child element and not by the type attribute: this node has the type
  // but no child, while the next has the child but no type and gets one step further.
  binary::Node without{"notification", {{"type", "link_code_companion_reg"}}, {}};
  EXPECT_EQ(client->handleCodePairNotification(without).Message(),
            "missing <link_code_companion_reg> element in notification");
  binary::Node with{
      "notification", {}, binary::Nodes{binary::Node{"link_code_companion_reg", {}, {}}}};
  EXPECT_EQ(client->handleCodePairNotification(with).Message(),
            "received code pair notification without a pending pairing");
  EXPECT_TRUE(
      logs->Contains("Failed to handle code pair notification: received code pair notification"));
}

}  // namespace
}  // namespace clienttest

namespace clienttest {
namespace {

TEST_F(PairingTest, EventsEndTheChannelWithTheirWords) {
  struct Case {
    // Held by pointer to the base class, so events of different types fit in one table and keep
    // their dynamic type when dispatched.
    std::shared_ptr<events::Event> evt;
    const char* word;
    bool closes;
  };
  const Case cases[] = {
      {std::make_shared<events::Disconnected>(), "timeout", true},
      {std::make_shared<events::Connected>(), "err-unexpected-state", true},
      {std::make_shared<events::LoggedOut>(), "err-unexpected-state", true},
      {std::make_shared<events::TemporaryBan>(), "err-unexpected-state", true},
      {std::make_shared<events::ClientOutdated>(), "err-client-outdated", true},
      {std::make_shared<events::QRScannedWithoutMultidevice>(), "err-scanned-without-multidevice",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    RestartService({});
    auto stop = StopAtExit();
    client = MakeClient(/*paired=*/false);
    auto ch = client->GetQRChannel(util::Context::Background());
    ASSERT_OK(ch.error());
    // Dispatched directly on a client that never connects, so the channel reacts to this one event
    // and nothing else.
    client->dispatchEvent(*c.evt);
    EXPECT_EQ(Next(*ch).Event, c.word);
    if (c.closes) {
      EXPECT_EQ(Next(*ch).Event, "closed");
    } else {
      // An empty TryRecv alone would not tell an idle channel from a closed one, so Closed is
      // checked as well. The channel stays open here because the user may still scan again.
      EXPECT_TRUE((*ch)->TryRecv() == std::nullopt);
      EXPECT_FALSE((*ch)->Closed());
    }
  }
}

TEST_F(PairingTest, UnreadableDeviceIdentityIsAnInternalError) {
  wasim::Service::Options opts;
  // With no codes sent, the first item on the channel is the pairing error, which is why no code
  // is read before it.
  opts.send_pair_device = false;
  RestartService(opts);
  auto stop = StopAtExit();
  client = MakeClient(/*paired=*/false);
  auto ch = client->GetQRChannel(util::Context::Background());
  ASSERT_OK(ch.error());
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(service->WaitHandshakes(1, 5s));
  // Each byte has the varint continuation bit set, so the first protobuf tag never ends and
  // parsing has to fail.
  const std::vector<uint8_t> garbage{0xff, 0xff, 0xff};
  binary::Node pair_success{
      "iq",
      {{"from", types::ServerJID()}, {"type", "set"}, {"id", "ps1"}},
      binary::Nodes{binary::Node{
          "pair-success",
          {},
          binary::Nodes{binary::Node{"device-identity", {}, garbage},
                        binary::Node{"device",
                                     {{"jid", types::NewADJID("6281234567890", 0, 4)},
                                      {"lid", types::NewJID("999", types::kHiddenUserServer)}},
                                     {}}}}}};
  ASSERT_OK(service->SendNode(pair_success));
  auto answer = service->WaitForNode([](const binary::Node& n) { return HasID(n, "ps1"); }, 5s);
  ASSERT_TRUE(answer.has_value());
  // The phone side gets only the general code and text; the detailed reason stays on the local
  // channel.
  binary::Node error = answer->GetChildByTag("error");
  EXPECT_EQ(error.AttrGetter().OptionalString("code"), "500");
  EXPECT_EQ(error.AttrGetter().OptionalString("text"), "internal-error");
  client::QRChannelItem last = Next(*ch);
  ASSERT_EQ(last.Event, "error");
  // The concrete error type must survive the trip through the channel, so callers can tell a
  // parsing failure from other pairing errors.
  const auto* proto = last.Error.As<client::PairProtoError>();
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(proto->Message, "failed to parse device identity container in pair success message");
  EXPECT_FALSE(client->Store->GetID().has_value());
}

}  // namespace
}  // namespace clienttest

namespace clienttest {
namespace {

// Hands every log line to a test hook.
class HookSink : public util::LineSink {
 public:
  // Called directly from WriteLine, so a hook that blocks also holds up the client code that
  // logged the line.
  std::function<void(std::string_view)> on_line;
  void WriteLine(std::string_view line) override {
    // Calling an empty std::function throws, so lines written without a hook are dropped.
    if (on_line) on_line(line);
  }
};

TEST_F(PairingTest, PairSuccessComesBeforeTheConnectedOfTheLoginAfter515) {
  // The pairing task is held up right before it reports success until the
  // login after 515 has gone through its post-login requests (and a little
  // longer, or until Connected shows up): the login's Connected must still
  // come second.
  auto sink = std::make_shared<HookSink>();
  wasim::Service* svc = service.get();
  // This local hides the events namespace for plain use, but a name in front of :: is looked up
  // among namespaces and types only, so events::Event below still resolves.
  std::shared_ptr<EventRecorder> events = rec;
  sink->on_line = [svc, events](std::string_view line) {
    // The test hangs on this log wording: if it changed, nothing would be held up and the order
    // would no longer be put under strain.
    if (line.find("Successfully paired") == std::string_view::npos) return;
    (void)svc->WaitForNode(
        [](const binary::Node& n) {
          // An iq in this namespace is one of the requests made after login, so seeing it means
          // the second connection has come that far while the pairing task is still blocked.
          const binary::Value* ns = n.Attrs.Find("xmlns");
          return n.Tag == "iq" && ns && ns->AsString() && *ns->AsString() == "passive";
        },
        5s);
    (void)events->Wait(kConnected, 1, 500ms);
  };
  auto stop = StopAtExit();
  // Built by hand because the logger has to write to the hook sink. The address, root key and
  // recorder must therefore be set here before connecting.
  client = client::NewClientImpl(MakeDevice(/*paired=*/false),
                                 util::ConsoleLogger(sink, "Client", false, "DEBUG"));
  client->WebSocketURL = service->URL();
  client->CertRootKey = service->RootKey();
  client->AddEventHandler([r = rec](const events::Event& e) { (*r)(e); });
  auto ch = client->GetQRChannel(util::Context::Background());
  ASSERT_OK(ch.error());
  ASSERT_OK(client->Connect());
  client::QRChannelItem code = Next(*ch);
  ASSERT_EQ(code.Event, "code");
  auto paired = service->Scan(code.Code);
  ASSERT_OK(paired.error());
  ASSERT_TRUE(paired->confirmed);
  EXPECT_EQ(Next(*ch).Event, "success");
  ASSERT_TRUE(rec->Wait(kConnected));
  // One handshake for the pairing connection and one for the login after 515.
  EXPECT_EQ(service->Handshakes(), 2);
  auto names = rec->Names();
  auto success = std::find(names.begin(), names.end(), "*events.PairSuccess");
  auto connected = std::find(names.begin(), names.end(), kConnected);
  // Must be found before positions are compared, while Connected is known to be present from the
  // wait above.
  ASSERT_NE(success, names.end());
  // Names are kept in the order they were recorded, so a smaller index means an earlier event.
  EXPECT_LT(success - names.begin(), connected - names.begin()) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace clienttest
