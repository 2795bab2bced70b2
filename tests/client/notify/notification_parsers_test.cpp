// The small notifications, case by case: each is handed to the client's
// "notification" handler (no connection needed) and what it dispatched or
// stored is compared with what the notification says.
#include <fmt/format.h>

#include <mutex>

#include "client/send/device_discovery.h"
#include "client/dispatch/request.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"
#include "tools/wasim/notifications.h"
#include "types/events/history.h"
#include "types/events/identity.h"
#include "types/events/newsletter.h"

namespace clienttest {
namespace {

const types::JID kOwn = types::NewJID("6281234567890", types::kDefaultUserServer);
const types::JID kPeer = types::NewJID("6282222222222", types::kDefaultUserServer);
const types::JID kOther = types::NewJID("6283333333333", types::kDefaultUserServer);
const types::JID kChannel = types::NewJID("120363144038483540", types::kNewsletterServer);

int64_t Unix(types::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A token store that keeps nothing to look up: writes are turned into text lines, which Handle
// adds to its result, and reads find no token.
class TokenStore : public store::PrivacyTokenStore {
 public:
  util::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const store::Ctx&,
                                                                   const types::JID&) override {
    // An empty optional inside a successful result means that no token is stored, which is
    // different from a failed lookup.
    return std::optional<store::PrivacyToken>{};
  }
  util::Error PutPrivacyTokens(const store::Ctx&,
                               const std::vector<store::PrivacyToken>& tokens) override {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& t : tokens) {
      // Bytes are written as hex and times as Unix seconds, so a token {0xAA} at 1700000000 for a
      // user becomes "Token <user> aa t=1700000000".
      stored.push_back(
          fmt::format("Token {} {} t={}", t.User, util::HexEncode(t.Token), Unix(t.Timestamp)));
    }
    return {};
  }
  std::mutex mu;
  std::vector<std::string> stored;
};

// One line per event, with the fields the notification sets.
std::string Describe(const events::Event& e) {
  // The types checked here get their fields printed. Any other event falls through to the last
  // line and is still recorded, so an event nobody expected shows up as a difference.
  if (auto* p = events::As<events::Picture>(e)) {
    return fmt::format("Picture {} author={} remove={} id={}", p->JID, p->Author, p->Remove,
                       p->PictureID);
  }
  if (auto* u = events::As<events::UserAbout>(e)) {
    // The {:?} format puts the status in quotes, which makes an empty text visible as "". The time
    // is only checked for being set.
    return fmt::format("UserAbout {} {:?} t={}", u->JID, u->Status,
                       !types::IsZeroTime(u->Timestamp));
  }
  if (auto* j = events::As<events::NewsletterJoin>(e)) {
    const auto& t = j->ThreadMeta;
    return fmt::format(
        "NewsletterJoin {} state={} name={} name_updated={} subscribers={} created={} "
        "verification={} picture={} reactions={} role={} mute={}",
        j->ID, j->State.Type, t.Name.Text,
        std::chrono::duration_cast<std::chrono::microseconds>(t.Name.UpdateTime.time_since_epoch())
            .count(),
        t.SubscriberCount, Unix(t.CreationTime), t.VerificationState,
        t.Picture ? t.Picture->ID : "<none>", t.Settings.ReactionCodes.Value,
        j->ViewerMeta ? j->ViewerMeta->Role : "<none>",
        j->ViewerMeta ? j->ViewerMeta->Mute : "<none>");
  }
  if (auto* l = events::As<events::NewsletterLeave>(e)) {
    return fmt::format("NewsletterLeave {} role={}", l->ID, l->Role);
  }
  if (auto* m = events::As<events::NewsletterMuteChange>(e)) {
    return fmt::format("NewsletterMuteChange {} mute={}", m->ID, m->Mute);
  }
  if (auto* r = events::As<events::MediaRetry>(e)) {
    // Ciphertext and IV are shown by length only. An event without an Error prints error=0, so a
    // case can tell a plain retry from one that carries a code.
    return fmt::format("MediaRetry {} chat={} from_me={} ct={} iv={} error={}", r->MessageID,
                       r->ChatID, r->FromMe, r->Ciphertext.size(), r->IV.size(),
                       r->Error ? r->Error->Code : 0);
  }
  if (auto* n = events::As<events::NewsletterLiveUpdate>(e)) {
    std::string out = fmt::format("NewsletterLiveUpdate {}", n->JID);
    // Adds one bracket per message in the order of the event, so a missing, extra or reordered
    // message changes the line.
    for (const auto& m : n->Messages) {
      out += fmt::format(" [{} views={}]", m.MessageServerID, m.ViewsCount);
    }
    return out;
  }
  // The type name is enough for events whose fields are not compared here, such as
  // "*events.GroupInfo" in the group test.
  return e.TypeName();
}

class NotificationParsersTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    client = MakeClient();  // never connected: acknowledgements fail and are logged
    client->SynchronousAck = true;
    // The client and the fixture share this store, so Handle can read what the client wrote to it.
    client->Store->PrivacyTokens = tokens;
    // Unlike a test that waits for the network, this one has no condition variable: Handle reads
    // seen as soon as handleNotification returns, and so relies on the events having been
    // dispatched by then.
    client->AddEventHandler([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(Describe(e));
    });
  }

  // Returns the events in the order they were dispatched, followed by the stored tokens, so one
  // list can state everything a notification caused. Both records are emptied first, which keeps
  // the cases of a table independent of each other.
  std::vector<std::string> Handle(const binary::Node& node) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    {
      std::lock_guard<std::mutex> lk(tokens->mu);
      tokens->stored.clear();
    }
    // No lock may be held here. The event handler takes mu and PutPrivacyTokens takes tokens->mu,
    // and a std::mutex cannot be locked again by the thread that already owns it.
    client->handleNotification(node);
    std::vector<std::string> out;
    {
      std::lock_guard<std::mutex> lk(mu);
      out = seen;
    }
    std::lock_guard<std::mutex> lk(tokens->mu);
    out.insert(out.end(), tokens->stored.begin(), tokens->stored.end());
    return out;
  }

  // Created with the fixture object, before SetUp runs and hands it to the client.
  std::shared_ptr<TokenStore> tokens = std::make_shared<TokenStore>();
  std::mutex mu;
  std::vector<std::string> seen;
};

// The node is taken by value, so the caller's copy is unchanged. Only the first child is edited,
// and the node must have at least one. The edited list has to be assigned back, because children
// is a copy of the node's content.
binary::Node WithoutAttr(binary::Node n, const char* child_attr) {
  binary::Nodes children = n.GetChildren();
  (void)children[0].Attrs.Erase(child_attr);
  n.Content = std::move(children);
  return n;
}

// Numbers arrive as quoted strings and the state, role, mute and verification values in capitals.
// The expected line has them in lower case, for example "SUBSCRIBER" as role=subscriber, while the
// reaction value "ALL" stays as it is.
const char* kJoinJSON = R"({"data":{"xwa2_notify_newsletter_on_join":{
  "id":"120363144038483540@newsletter",
  "state":{"type":"ACTIVE"},
  "thread_metadata":{"creation_time":"1700000000","invite":"AbC",
    "name":{"text":"Kanal Pulsa","id":"n1","update_time":"1700000000123456"},
    "description":{"text":"","id":"d1","update_time":"0"},
    "subscribers_count":"42","verification":"VERIFIED",
    "picture":{"url":"u","id":"pic7","type":"IMAGE","direct_path":"/p"},
    "preview":{"url":"u","id":"prev7","type":"PREVIEW","direct_path":"/q"},
    "settings":{"reaction_codes":{"value":"ALL"}}},
  "viewer_metadata":{"mute":"OFF","role":"SUBSCRIBER"}}}})";

TEST_F(NotificationParsersTest, SmallNotificationsBecomeTheirEventsOrRecords) {
  struct Case {
    std::string name;
    binary::Node node;
    // The complete result of Handle, in order. An empty list therefore asserts that nothing was
    // dispatched and no token was stored.
    std::vector<std::string> want;
    std::string log;  // a line that must have been logged, when set
  };
  // In the privacy token case four tokens come from kPeer. The one addressed to kOther and the one
  // of type other_kind are skipped, which leaves aa and bb, both recorded under the sender and not
  // under kOwn. In the out-of-range case 9700000000000000 microseconds is 9.7e9 seconds, more than
  // the roughly 9.22e9 that a signed 64-bit count of nanoseconds can hold, and -17300000000
  // seconds is below its lower end; the results are Time::max() and Time::min().
  const std::vector<Case> cases = {
      {"picture set",
       wasim::PictureNotification(kPeer, "1700", kOther),
       {fmt::format("Picture {} author={} remove=false id=1700", kPeer, kOther)},
       ""},
      {"picture delete",
       wasim::PictureNotification(kPeer, ""),
       {fmt::format("Picture {} author= remove=true id=", kPeer)},
       ""},
      {"picture set without id",
       WithoutAttr(wasim::PictureNotification(kPeer, "1700"), "id"),
       {},
       "Ignoring picture change notification with unexpected attributes"},
      {"status text",
       wasim::StatusNotification(kPeer, "sedang sibuk"),
       {fmt::format("UserAbout {} \"sedang sibuk\" t=true", kPeer)},
       ""},
      {"status without set",
       wasim::Notification("status", kPeer),
       {},
       "Status notifcation did not contain child with tag 'set'"},
      {"privacy tokens: the one for another user and the wrong type are skipped",
       wasim::PrivacyTokenNotification(kPeer, {{kOwn, "trusted_contact", {0xAA}, 1700000000},
                                               {kOther, "trusted_contact", {0xCC}, 1700000001},
                                               {kOwn, "other_kind", {0xDD}, 1700000002},
                                               {kOwn, "trusted_contact", {0xBB}, 0}}),
       {fmt::format("Token {} aa t=1700000000", kPeer), fmt::format("Token {} bb t=0", kPeer)},
       fmt::format("privacy_token notification contained token for different user {}", kOther)},
      {"mex join",
       wasim::MexNotification(kJoinJSON),
       {fmt::format("NewsletterJoin {} state=active name=Kanal Pulsa name_updated=1700000000123456 "
                    "subscribers=42 created=1700000000 verification=verified picture=pic7 "
                    "reactions=ALL role=subscriber mute=off",
                    kChannel)},
       ""},
      {"mex leave",
       wasim::MexNotification(
           R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"120363144038483540@newsletter","role":"GUEST"}}})"),
       {fmt::format("NewsletterLeave {} role=guest", kChannel)},
       ""},
      {"mex mute",
       wasim::MexNotification(
           R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":"120363144038483540@newsletter","mute":"ON"}}})"),
       {fmt::format("NewsletterMuteChange {} mute=on", kChannel)},
       ""},
      // Times beyond the clock's range are its last or first instant, not an
      // overflow.
      {"mex join with times the clock cannot hold",
       wasim::MexNotification(
           R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"120363144038483540@newsletter",)"
           R"("thread_metadata":{"creation_time":"-17300000000",)"
           R"("name":{"text":"x","update_time":"9700000000000000"}}}}})"),
       {fmt::format("NewsletterJoin {} state= name=x name_updated={} subscribers=0 created={} "
                    "verification= picture=<none> reactions= role=<none> mute=<none>",
                    kChannel,
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        types::Time::max().time_since_epoch())
                        .count(),
                    Unix(types::Time::min()))},
       ""},
      {"mex with something else", wasim::MexNotification(R"({"data":{"xwa2_other":{}}})"), {}, ""},
      {"mex that is not JSON",
       wasim::MexNotification("{\"data\":"),
       {},
       "Failed to unmarshal JSON in mex event: invalid JSON"},
      {"mex with a number where text belongs",
       wasim::MexNotification(
           R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":5,"role":"GUEST"}}})"),
       {},
       "Failed to unmarshal JSON in mex event: json: cannot unmarshal number into field \"id\""},
      {"media retry",
       wasim::MediaRetryNotification("M1", kPeer, true, {1, 2, 3}, {4, 5}),
       {fmt::format("MediaRetry M1 chat={} from_me=true ct=3 iv=2 error=0", kPeer)},
       ""},
      {"media retry error",
       wasim::MediaRetryNotification("M2", kPeer, false, {}, {}, 2),
       {fmt::format("MediaRetry M2 chat={} from_me=false ct=0 iv=0 error=2", kPeer)},
       ""},
      {"media retry without its IV",
       [] {
         // Built by hand inside a lambda, since the encrypt element must hold enc_p without enc_iv
         // and the id is set afterwards.
         binary::Node n = wasim::Notification(
             "mediaretry", types::ServerJID(),
             {binary::Node{"rmr", {{"jid", kPeer}, {"from_me", "true"}}, nullptr},
              binary::Node{"encrypt", {},
                           binary::Nodes{binary::Node{"enc_p", {}, std::vector<uint8_t>{1, 2}}}}});
         // The error text names the notification by this id, so the expected log line ends in M3.
         n.Attrs.Set("id", "M3");
         return n;
       }(),
       {},
       "Failed to parse media retry notification: missing <enc_iv> element in retry notification M3"},
      {"channel live update",
       wasim::NewsletterViewsNotification(kChannel, 99, 1234),
       {fmt::format("NewsletterLiveUpdate {} [99 views=1234]", kChannel)},
       ""},
  };
  for (const auto& c : cases) {
    // EXPECT and not ASSERT, so that one failing case does not hide the ones after it. The name is
    // added because the loop gives each failure the same position.
    EXPECT_EQ(Handle(c.node), c.want) << c.name;
    // An empty log field means only that no line is demanded. It does not assert that nothing was
    // logged.
    if (!c.log.empty()) {
      EXPECT_TRUE(logs->Contains(c.log)) << c.name << ": no " << c.log;
    }
  }
}

TEST_F(NotificationParsersTest, OwnDeviceListIsReplacedOnlyWhenItsHashMatches) {
  // The cache is keyed by the account without a device, so the device part of the stored JID is
  // removed before it is used as a key.
  const types::JID own = client->Store->GetJID().ToNonAD();
  auto device = [&](uint16_t d) {
    types::JID j = own;
    j.Device = d;
    return j;
  };
  // The two lists differ by device 9 only, so finding it in the cache later shows that the list
  // was replaced.
  const std::vector<types::JID> before{device(0), device(7)};
  const std::vector<types::JID> after{device(0), device(7), device(9)};
  {
    // The handler starts from a cached entry whose list and hash agree. The block ends before the
    // handler is called, so the test does not hold the cache lock while the client works on the
    // cache.
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    client->sendState.userDevicesCache[own] =
        client::DeviceCache{before, client::participantListHashV2(before)};
  }
  // wasim and the client compute the hash on their own; both must give the
  // known values.
  types::JID lid0 = types::NewJID("123", types::kHiddenUserServer);
  types::JID lid2 = lid0;
  lid2.Device = 2;
  // Fixed values are needed here: if both implementations shared the same mistake, comparing them
  // with each other would still succeed.
  EXPECT_EQ(wasim::ParticipantHash({lid2, lid0}), "2:8ybFeWrH");
  EXPECT_EQ(wasim::ParticipantHash({lid0}), "2:G/inIlGy");

  const util::Context ctx = util::Context::Background();
  // The hash sent is the one of the new list, so the client can confirm it and must store both the
  // list and the hash.
  client->handleOwnDevicesNotification(ctx,
                                       wasim::OwnDevicesItem(after, wasim::ParticipantHash(after)));
  {
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    // Presence is asserted first, because operator[] on a missing key would insert an empty entry.
    ASSERT_EQ(client->sendState.userDevicesCache.count(own), 1u);
    EXPECT_EQ(client->sendState.userDevicesCache[own].devices, after);
    EXPECT_EQ(client->sendState.userDevicesCache[own].dhash, wasim::ParticipantHash(after));
  }
  // The list itself is well formed and only its hash is wrong. The entry must disappear
  // altogether: neither this list nor the earlier one with device 9 may remain.
  client->handleOwnDevicesNotification(ctx, wasim::OwnDevicesItem(before, "2:AAAAAAAA"));
  std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
  EXPECT_EQ(client->sendState.userDevicesCache.count(own), 0u) << "a list with a wrong hash was kept";
}

// The same person has one cached list under the phone number and one under the hidden id. A single
// notification adds device 4 to both, each list being checked against its own hash.
TEST_F(NotificationParsersTest, DeviceChangeWithHiddenIDsEditsBothListsAndRecordsTheMapping) {
  types::JID lid = types::NewJID("98765", types::kHiddenUserServer);
  auto dev = [](types::JID j, uint16_t d) {
    j.Device = d;
    return j;
  };
  const std::vector<types::JID> pn_before{dev(kPeer, 0)};
  const std::vector<types::JID> lid_before{dev(lid, 0)};
  {
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    // The stored hashes are plain words that no device list hashes to. The change is still
    // accepted, which shows that the check uses the hash in the notification and not the cached
    // one.
    client->sendState.userDevicesCache[kPeer] = client::DeviceCache{pn_before, "stored-pn"};
    client->sendState.userDevicesCache[lid] = client::DeviceCache{lid_before, "stored-lid"};
  }
  const std::vector<types::JID> pn_after{dev(kPeer, 0), dev(kPeer, 4)};
  const std::vector<types::JID> lid_after{dev(lid, 0), dev(lid, 4)};
  // The hash describes the phone number list as it should be after the addition, so it is computed
  // over pn_after.
  binary::Node note =
      wasim::DeviceChangeNotification(kPeer, true, dev(kPeer, 4), wasim::ParticipantHash(pn_after));
  // The hidden id has to be added at three levels: its user here, the hash of its list on the
  // change, and its device on the device element.
  note.Attrs.Set("lid", lid);
  binary::Nodes changes = note.GetChildren();
  // Index 0 is still the "add" at this point. The "rename" put in front later moves it to index 1,
  // so these edits have to come first.
  changes[0].Attrs.Set("device_lid_hash", wasim::ParticipantHash(lid_after));
  binary::Nodes devices = changes[0].GetChildren();
  devices[0].Attrs.Set("lid", dev(lid, 4));
  // The copies are put back from the inside out: devices into the change, then the changes into
  // the notification. Without this the edits would stay in the local copies.
  changes[0].Content = std::move(devices);
  // An unknown change is skipped; the "add" after it still applies.
  changes.insert(changes.begin(), binary::Node{"rename", {}, nullptr});
  note.Content = std::move(changes);

  client->handleDeviceNotification(util::Context::Background(), note);
  {
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    EXPECT_EQ(client->sendState.userDevicesCache[kPeer].devices, pn_after);
    EXPECT_EQ(client->sendState.userDevicesCache[kPeer].dhash, "stored-pn");  // the stored hash stays
    EXPECT_EQ(client->sendState.userDevicesCache[lid].devices, lid_after);
  }
  EXPECT_TRUE(logs->Contains("Unknown device list change tag rename"));
  {
    std::lock_guard<std::mutex> lk(container->mu);
    // Exactly one pair is recorded, hidden id first and phone number second, and it joins the two
    // users without a device part.
    ASSERT_EQ(container->mappings.size(), 1u);
    EXPECT_EQ(container->mappings[0].first, lid);
    EXPECT_EQ(container->mappings[0].second, kPeer);
  }

  // Removing with a hidden-id hash that does not match drops only that list.
  binary::Node removal = wasim::DeviceChangeNotification(kPeer, false, dev(kPeer, 4),
                                                         wasim::ParticipantHash(pn_before));
  // The phone number hash covers pn_before, which is what remains once device 4 is gone, so that
  // half is valid. The hidden-id hash below is wrong, so the two lists must part ways: one is
  // edited, the other dropped.
  removal.Attrs.Set("lid", lid);
  binary::Nodes rchanges = removal.GetChildren();
  rchanges[0].Attrs.Set("device_lid_hash", "2:AAAAAAAA");
  binary::Nodes rdevices = rchanges[0].GetChildren();
  rdevices[0].Attrs.Set("lid", dev(lid, 4));
  rchanges[0].Content = std::move(rdevices);
  removal.Content = std::move(rchanges);
  client->handleDeviceNotification(util::Context::Background(), removal);
  // Taken only after the handler has returned, then held to the end of the test.
  std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
  EXPECT_EQ(client->sendState.userDevicesCache[kPeer].devices, pn_before);
  EXPECT_EQ(client->sendState.userDevicesCache.count(lid), 0u);
}

// The limit is on the list that results, not on a single change: with device 0 cached, the first
// 63 additions give 64 devices and the next one goes past it.
TEST_F(NotificationParsersTest, DeviceChangesBeyondAnyAccountsSizeDropTheList) {
  auto dev = [](uint16_t d) {
    types::JID j = kPeer;
    j.Device = d;
    return j;
  };
  {
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    client->sendState.userDevicesCache[kPeer] = client::DeviceCache{{dev(0)}, "stored"};
  }
  // Every addition carries the right hash, so each one alone would be kept.
  binary::Node note = wasim::DeviceChangeNotification(kPeer, true, dev(1), "");
  binary::Nodes changes;
  std::vector<types::JID> list{dev(0)};
  // Each change carries the hash of the list as it stands after that addition; for d=3 it covers
  // devices 0 to 3. After d=70 the list holds 71 devices.
  for (uint16_t d = 1; d <= 70; ++d) {
    list.push_back(dev(d));
    // A full notification is built only to take its first child, the "add" element. The child is
    // copied out before the temporary notification is destroyed.
    binary::Node change =
        wasim::DeviceChangeNotification(kPeer, true, dev(d), client::participantListHashV2(list))
            .GetChildren()[0];
    changes.push_back(std::move(change));
  }
  note.Content = std::move(changes);

  client->handleDeviceNotification(util::Context::Background(), note);
  std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
  // The entry is gone as a whole. A list cut off at 64 would fail this check.
  EXPECT_EQ(client->sendState.userDevicesCache.count(kPeer), 0u) << "a list of 71 devices was kept";
  EXPECT_TRUE(logs->Contains(fmt::format(
      "Ignoring the rest of {}'s device list notification: more than 64 devices", kPeer)));
}

TEST_F(NotificationParsersTest, MessengerDevicesReplaceTheCachedList) {
  // The cached list starts with the user's own JID without a device, which is not among the
  // devices sent. Its absence afterwards shows that the lists are not merged.
  const types::JID fb = types::NewJID("100001", types::kMessengerServer);
  {
    std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
    client->sendState.userDevicesCache[fb] = client::DeviceCache{{fb}, "old"};
  }
  (void)Handle(wasim::FBDevicesNotification(fb, {2, 5}));
  types::JID d2 = fb, d5 = fb;
  d2.Device = 2;
  d5.Device = 5;
  std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
  // The extra parentheses keep the comma between d2 and d5 from being read as a separator of macro
  // arguments.
  EXPECT_EQ(client->sendState.userDevicesCache[fb].devices, (std::vector<types::JID>{d2, d5}));
  // The old hash must go with the old list, since it does not describe the new one.
  EXPECT_EQ(client->sendState.userDevicesCache[fb].dhash, "");
}

TEST_F(NotificationParsersTest, AccountSyncItemsBecomeTheirEvents) {
  // Starts with two valid changes, then gets a third item without an action and the previous hash.
  // The bad item must cost only itself and not the whole event.
  binary::Node blocklist = wasim::BlocklistItem({{kPeer, "block"}, {kOther, "unblock"}}, "h2");
  binary::Nodes items = blocklist.GetChildren();
  items.push_back(binary::Node{"item", {{"jid", kOther}}, nullptr});  // no action: skipped
  blocklist.Content = std::move(items);
  blocklist.Attrs.Set("prev_dhash", "h1");
  std::vector<events::Blocklist> lists;
  std::vector<events::Picture> pictures;
  // Added beside the fixture's handler to look at the fields directly. Events are copied out, as
  // the handler receives only a reference. It refers to local vectors, so events may be dispatched
  // only while this test body runs.
  client->AddEventHandler([&](const events::Event& e) {
    if (auto* b = events::As<events::Blocklist>(e)) lists.push_back(*b);
    if (auto* p = events::As<events::Picture>(e)) pictures.push_back(*p);
  });
  // Three items in one notification: a blocklist, a picture without attributes and an unknown tag.
  // The checks below show that each is handled on its own and that the unknown one is just logged.
  client->handleAccountSyncNotification(
      util::Context::Background(),
      wasim::AccountSyncNotification(kOwn, {blocklist, binary::Node{"picture", {}, nullptr},
                                            binary::Node{"novelty", {}, nullptr}}));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].DHash, "h2");
  EXPECT_EQ(lists[0].PrevDHash, "h1");
  // Two of the three items remain. ASSERT stops the test here if the size is wrong, before the
  // elements are indexed.
  ASSERT_EQ(lists[0].Changes.size(), 2u);
  EXPECT_EQ(lists[0].Changes[0].JID, kPeer);
  EXPECT_EQ(lists[0].Changes[0].Action, "block");
  EXPECT_EQ(lists[0].Changes[1].Action, "unblock");
  EXPECT_TRUE(logs->Contains("Unexpected data in blocklist event child"));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].JID, kOwn);  // the account itself, without device
  EXPECT_FALSE(pictures[0].Remove);
  EXPECT_TRUE(logs->Contains("Unhandled account sync item novelty"));
}

TEST_F(NotificationParsersTest, AppStateUpdatesFetchEachCollectionUntilTheConnectionIsGone) {
  std::vector<std::string> fetched;
  // Takes the place of the real fetch, so the test decides how each collection ends and needs no
  // connection. Both flags must be false: a notification asks for the new patches, neither for a
  // full sync nor only for collections that were never synced.
  client->notifyState.fetchAppStatePatch = [&](const util::Context&, const std::string& name, bool full,
                                   bool only_if_not_synced) -> util::Error {
    EXPECT_FALSE(full);
    EXPECT_FALSE(only_if_not_synced);
    fetched.push_back(name);
    // An ordinary error concerns this collection alone. It is logged and the next one is still
    // fetched.
    if (name == "critical_block") return util::NewError("bad patch");
    // With the connection gone the remaining fetches could not succeed either, so this error ends
    // the loop.
    if (name == "regular_high") return client::ErrNotConnected();
    return {};
  };
  client->handleAppStateNotification(
      util::Context::Background(),
      wasim::ServerSyncNotification(
          {{"regular", 3}, {"critical_block", 4}, {"regular_high", 5}, {"regular_low", 6}}));
  // Four collections were announced and three were tried: the failure of critical_block did not
  // stop regular_high, but regular_high stopped regular_low.
  EXPECT_EQ(fetched, (std::vector<std::string>{"regular", "critical_block", "regular_high"}));
  EXPECT_TRUE(logs->Contains("Failed to sync app state after notification: bad patch"));
  EXPECT_TRUE(logs->Contains(
      "Failed to sync app state after notification: websocket not connected, not trying to sync "
      "other states"));
}

TEST_F(NotificationParsersTest, GroupNotificationsGoToTheGroupFeature) {
  const types::JID group = types::NewJID("120363000000", types::kGroupServer);
  binary::Node note = wasim::GroupSubjectNotification(group, kPeer, "Grup Pulsa");
  // With the parser that is installed by default the subject change becomes a group event, which
  // Describe prints by its type name.
  EXPECT_EQ(Handle(note), (std::vector<std::string>{"*events.GroupInfo"}));
  // Replacing the parser shows that the notification handler goes through this hook. An error from
  // it must give a log line and no event.
  client->notifyState.parseGroupNotification =
      [](const binary::Node&) -> util::Result<std::shared_ptr<const events::Event>> {
    return util::NewError("unexpected subject");
  };
  EXPECT_TRUE(Handle(note).empty());
  EXPECT_TRUE(logs->Contains("Failed to parse group notification: unexpected subject"));
  // An event that has nothing to do with groups is returned on purpose: the handler must dispatch
  // whatever the hook gives it, without checking the type.
  client->notifyState.parseGroupNotification =
      [](const binary::Node&) -> util::Result<std::shared_ptr<const events::Event>> {
    return std::shared_ptr<const events::Event>(std::make_shared<events::UserAbout>());
  };
  // The two spaces after UserAbout are there because the default event has an empty JID, which
  // prints as nothing between them.
  EXPECT_EQ(Handle(note), (std::vector<std::string>{"UserAbout  \"\" t=false"}));
}

}  // namespace
}  // namespace clienttest
