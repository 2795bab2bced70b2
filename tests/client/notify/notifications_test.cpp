// Server notifications end to end: wasim pushes notifications, and the
// client uploads prekeys, forgets changed identities, edits its device-list
// cache, dispatches events and acknowledges what it should.
#include "tools/wasim/notifications.h"

#include <atomic>
#include <mutex>
#include <set>

#include "client/send/device_discovery.h"
#include "proto/WAAdv.pb.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"
#include "types/events/identity.h"
#include "types/events/message.h"

namespace clienttest {
namespace {

// Drives a logged-in client with notifications pushed by a simulated service and checks what the
// client does in return. The fixture connects, logs in and waits for the first prekey upload
// before a test body runs. Notify sends a node and blocks until its ack comes back, while
// SendToPeer sends a real text and reports which peer devices it was encrypted for, which makes
// the client's cached device list visible from outside. Event handlers fill the shared containers
// from client threads, so the tests poll them under the fixture's mutex.
const char* kPeerUser = "6282222222222";

class NotificationFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerUser, {0, 3});
    client = MakeClient();
    // Acknowledgements go out once a node-task handler is done, so a test
    // that saw the ack knows the notification was handled.
    client->SynchronousAck = true;
    // An ack does not prove that work running on its own task has finished. This hook records the
    // id once that work ends, so a test can wait for it separately.
    client->notifyState.notificationTaskDone = [this](const binary::Node& n) {
      std::lock_guard<std::mutex> lk(mu);
      doneTasks.insert(Attr(n, "id"));
    };
    client->Store->Account = Account();
    client->AddEventHandler([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu);
      if (auto* m = events::As<events::Message>(e))
        texts.push_back(events::MessageText(*m->Message));
      if (auto* c = events::As<events::IdentityChange>(e)) identityChanges.push_back(*c);
    });
    ConnectAndLogin();
    // Later code dereferences KeysOf(Own()) without a check, so the entry has to exist before any
    // test body starts. It also keeps the initial upload out of the counts that the tests compare.
    ASSERT_TRUE(Eventually([&] { return service->KeysOf(Own()).has_value(); }))
        << "the client uploaded no prekeys";
  }

  types::JID Own() { return client->Store->GetJID(); }

  // Sends the notification and waits for its acknowledgement.
  binary::Node Notify(const binary::Node& n) {
    EXPECT_OK(service->SendNode(n));
    const std::string id = Attr(n, "id");
    auto ack = service->WaitForNode(
        [&](const binary::Node& a) {
          // The id is compared as well as the class, so the ack of another notification cannot be
          // taken for this one.
          return a.Tag == "ack" && Attr(a, "id") == id && Attr(a, "class") == "notification";
        },
        10s);
    EXPECT_TRUE(ack.has_value()) << "no ack for " << n.XMLString();
    // Fatal gtest assertions need a void function, so a missing ack is recorded as a failure and
    // an empty node is returned. Attribute checks in the caller then fail too, without a crash.
    return ack.value_or(binary::Node{});
  }

  // Sends a text to the peer and returns the peer devices it was encrypted for.
  std::set<types::JID> SendToPeer(const std::string& text) {
    WAWebProtobufsE2E::Message msg;
    msg.set_conversation(text);
    auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), msg);
    EXPECT_OK(err);
    const std::string id = res.MessageID;  // clang 14 does not capture structured bindings
    // The id given back by SendMessage picks out this one stanza among all the messages the
    // service has seen.
    auto node = service->WaitForNode(
        [&](const binary::Node& n) { return n.Tag == "message" && Attr(n, "id") == id; },
        10s);
    std::set<types::JID> out;
    if (!node) {
      ADD_FAILURE() << "message not seen by the service";
      return out;
    }
    for (const auto& to : node->GetChildByTag("participants").GetChildren()) {
      // Relies on each child of participants carrying a jid attribute that holds a JID.
      const types::JID jid = *to.Attrs.Find("jid")->AsJID();
      // Recipients with another user part are left out, so the result can be compared with the
      // peer's exact device set.
      if (jid.User == kPeerUser) out.insert(jid);
    }
    return out;
  }

  // Guards the three containers below: handlers write them on client threads while the test thread
  // polls.
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<events::IdentityChange> identityChanges;
  std::set<std::string> doneTasks;  // ids of notifications handled on their own task
};

TEST_F(NotificationFixture, PreKeyCountBelowFiveUploadsFiftyAndFiveDoesNot) {
  // Later checks are relative to this baseline, because the login has already caused an upload.
  const int uploads = service->KeysOf(Own())->uploads;
  auto handled = [&](const binary::Node& n) {
    return Eventually([&] {
      std::lock_guard<std::mutex> lk(mu);
      return doneTasks.count(Attr(n, "id")) == 1;
    });
  };
  // The service's real stock is set to the number the notification reports, so the sizes checked
  // below add up.
  ASSERT_EQ(service->SetPreKeyCount(Own(), 5), 5);
  const binary::Node five = wasim::PreKeyCountNotification(5);
  binary::Node ack = Notify(five);
  EXPECT_EQ(Attr(ack, "type"), "encrypt");
  EXPECT_EQ(Attr(ack, "to"), types::ServerJID().String());
  // Without this wait the unchanged counter could be read before the client had decided whether to
  // upload, and the check would pass too early.
  ASSERT_TRUE(handled(five));
  EXPECT_EQ(service->KeysOf(Own())->uploads, uploads);
  EXPECT_EQ(service->KeysOf(Own())->prekeys.size(), 5u);

  ASSERT_EQ(service->SetPreKeyCount(Own(), 4), 4);
  const binary::Node four = wasim::PreKeyCountNotification(4);
  (void)Notify(four);
  ASSERT_TRUE(handled(four));
  EXPECT_EQ(service->KeysOf(Own())->uploads, uploads + 1);
  // New keys are added to the remaining stock and do not replace it: 4 left plus 50 uploaded gives
  // 54.
  EXPECT_EQ(service->KeysOf(Own())->prekeys.size(), 4u + 50u);
}

TEST_F(NotificationFixture, IdentityChangeForgetsTheUserAndTheNextTextStillDecrypts) {
  // This text sets up a session with device 3, so there is something to forget when the identity
  // changes.
  auto first = users->DirectMessage(Device(kPeerUser, 3), {"I1", "sebelum", false});
  ASSERT_OK(first.error());
  ASSERT_OK(users->SendToClient(*first));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return texts.size() == 1;
  }));

  users->ResetUser(kPeerUser);
  (void)Notify(wasim::IdentityChangeNotification(User(kPeerUser)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return identityChanges.size() == 1;
  }));
  // The notification names the user, while this session belongs to device 3: forgetting has to
  // reach linked devices as well.
  auto has = client->Store->Sessions->HasSession(util::Context::Background(),
                                                 Device(kPeerUser, 3).SignalAddress().String());
  ASSERT_OK(has.error());
  EXPECT_FALSE(*has);

  // The reinstalled app starts a new session; the client trusts its new key
  // without noticing a change of its own.
  auto second = users->DirectMessage(Device(kPeerUser, 3), {"I2", "sesudah", false});
  ASSERT_OK(second.error());
  ASSERT_OK(users->SendToClient(*second));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return texts.size() == 2;
  }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(texts[1], "sesudah");
  // Still one event after the second text, so decrypting with the new identity raised no further
  // change. The fatal check also protects the indexing below.
  ASSERT_EQ(identityChanges.size(), 1u);
  EXPECT_EQ(identityChanges[0].JID, User(kPeerUser));
  EXPECT_FALSE(identityChanges[0].Implicit);
  EXPECT_FALSE(types::IsZeroTime(identityChanges[0].Timestamp));
}

TEST_F(NotificationFixture, DeviceChangesEditTheCacheAndAWrongHashRefetches) {
  using Set = std::set<types::JID>;
  EXPECT_EQ(SendToPeer("satu"), (Set{Device(kPeerUser, 0), Device(kPeerUser, 3)}));
  // Taken after the first send, which may itself have asked for the list. From here the devices go
  // {0,3}, then {0,3,5} after the addition, {0,5} after the removal, and {0,5,8} after the
  // refetch.
  const int queries = users->UsyncQueries();

  auto added = users->AddDevice(kPeerUser, 5);
  ASSERT_OK(added.error());
  (void)Notify(*added);
  EXPECT_EQ(SendToPeer("dua"),
            (Set{Device(kPeerUser, 0), Device(kPeerUser, 3), Device(kPeerUser, 5)}));
  // Device 5 was reached with no new query, so it can only have come from the notification editing
  // the cached list.
  EXPECT_EQ(users->UsyncQueries(), queries) << "the list was asked again";

  auto removed = users->RemoveDevice(kPeerUser, 3);
  ASSERT_OK(removed.error());
  (void)Notify(*removed);
  EXPECT_EQ(SendToPeer("tiga"), (Set{Device(kPeerUser, 0), Device(kPeerUser, 5)}));
  EXPECT_EQ(users->UsyncQueries(), queries);
  // The new device read what was sent to it.
  ASSERT_TRUE(Eventually([&] {
    // Being listed as a recipient is not enough: device 5 must also have decrypted the text
    // without an error.
    for (const auto& r : users->Received()) {
      if (r.device == Device(kPeerUser, 5) && r.text == "tiga" && r.error.empty()) return true;
    }
    return false;
  }));

  // A hash that does not match the edited list drops the entry: the next
  // send asks the service.
  auto wrong = users->AddDevice(kPeerUser, 8, /*correct_hash=*/false);
  ASSERT_OK(wrong.error());
  (void)Notify(*wrong);
  EXPECT_EQ(SendToPeer("empat"),
            (Set{Device(kPeerUser, 0), Device(kPeerUser, 5), Device(kPeerUser, 8)}));
  // Exactly one more query: device 8 is found through the service's own list, not through the edit
  // whose hash was wrong.
  EXPECT_EQ(users->UsyncQueries(), queries + 1);
  EXPECT_TRUE(logs->Contains("New hash doesn't match"));
}

TEST_F(NotificationFixture, EveryTypedNotificationIsAcknowledgedAndOneWithoutTypeIsNot) {
  binary::Node untyped = wasim::Notification("x", types::ServerJID());
  (void)untyped.Attrs.Erase("type");
  // Sent directly, because Notify would wait ten seconds for an ack that must not come and then
  // record a failure.
  ASSERT_OK(service->SendNode(untyped));

  // Unknown type: ignored but acknowledged, with its type copied.
  binary::Node ack = Notify(wasim::Notification("brand_new_kind", types::ServerJID()));
  EXPECT_EQ(Attr(ack, "type"), "brand_new_kind");
  EXPECT_EQ(Attr(ack, "to"), types::ServerJID().String());
  EXPECT_TRUE(logs->Contains("Unhandled notification with type brand_new_kind"));

  // Handlers that fail still acknowledge: a media retry without its <rmr>
  // and a prekey count without a value.
  (void)Notify(wasim::Notification("mediaretry", types::ServerJID()));
  EXPECT_TRUE(logs->Contains("Failed to parse media retry notification: missing <rmr> element"));
  (void)Notify(wasim::Notification("encrypt", types::ServerJID()));
  // Polled, unlike the media retry check above, since this line may be logged after the ack has
  // gone out.
  ASSERT_TRUE(Eventually(
      [&] { return logs->Contains("Didn't get number of OTKs left in encryption notification"); }));

  // Nodes are handled in order, so the untyped one was done before the
  // first ack above was sent.
  EXPECT_EQ(service->CountNodes([&](const binary::Node& n) {
    return n.Tag == "ack" && Attr(n, "id") == Attr(untyped, "id");
  }),
            0u);
}

TEST_F(NotificationFixture, PrivacyChangeFetchesTheSettingsOnceAndAppliesEachChange) {
  std::vector<events::PrivacySettings> got;
  std::mutex got_mu;
  std::atomic<int> fetches{0};
  // Declared after got, got_mu and fetches, so it is destroyed before them, while the handlers
  // capturing them by reference still refer to live objects.
  auto stop = StopAtExit();
  client->AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::As<events::PrivacySettings>(e)) {
      std::lock_guard<std::mutex> lk(got_mu);
      got.push_back(*p);
    }
  });
  users->SetFallback([&](const binary::Node& iq) {
    // Only privacy queries are answered and counted here; the rest keep the default treatment.
    if (Attr(iq, "xmlns") != "privacy") return wasim::IQAction::Default();
    ++fetches;
    return wasim::IQAction::Answer(binary::Node{
        "iq",
        {{"type", "result"}},
        binary::Nodes{wasim::PrivacyItem({{"last", "all"}, {"profile", "contacts"}})}});
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lk(got_mu);
    return got.size();
  };
  (void)Notify(wasim::AccountSyncNotification(Own(), {wasim::PrivacyItem({{"last", "none"}})}));
  // The first change must be complete before the second is sent, otherwise the settings might not
  // be cached yet and the fetch count would prove nothing.
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  (void)Notify(
      wasim::AccountSyncNotification(Own(), {wasim::PrivacyItem({{"online", "match_last_seen"}})}));
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));

  EXPECT_EQ(fetches.load(), 1) << "the second change should use the cached settings";
  std::lock_guard<std::mutex> lk(got_mu);
  EXPECT_TRUE(got[0].LastSeenChanged);
  EXPECT_FALSE(got[0].OnlineChanged);
  EXPECT_FALSE(got[0].ProfileChanged);
  // The notification's "none" overrides the fetched "all", while the profile value, which it did
  // not mention, stays as fetched.
  EXPECT_EQ(got[0].NewSettings.LastSeen, "none");
  EXPECT_EQ(got[0].NewSettings.Profile, "contacts");
  EXPECT_TRUE(got[1].OnlineChanged);
  EXPECT_FALSE(got[1].LastSeenChanged);
  // The "none" from the first change survives the second, so each change is applied on top of the
  // cached result.
  EXPECT_EQ(got[1].NewSettings.LastSeen, "none");
  EXPECT_EQ(got[1].NewSettings.Online, "match_last_seen");
  auto cached = client->TryFetchPrivacySettings(util::Context::Background(), false);
  ASSERT_OK(cached.error());
  // A fresh answer from the service would say "all" for last seen and fail here, so equality shows
  // that the merged settings were kept.
  EXPECT_EQ(*cached, got[1].NewSettings);
}

}  // namespace
}  // namespace clienttest
