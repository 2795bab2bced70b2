// Group metadata and notifications the client must survive: oversized and
// broken metadata answers, notifications about groups it never asked about,
// and notifications missing what they must carry. Each ends in a clear
// error or a logged skip, and the connection stays up.
#include <set>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/notifications.h"
#include "tools/wasim/users.h"
#include "types/events/group.h"

namespace clienttest {
namespace {

// Gives a logged-in client broken or oversized group data and checks that each case ends in an
// error, a log line or a skipped member. The data comes from the simulated users and groups behind
// users, or as hand-built nodes sent through service. GroupInfo events are collected in infos by a
// handler on another thread, so tests first wait with InfosSeen and then read infos under mu.
// Cached looks into the client's group cache to show whether bad or unrequested data was kept.
const char* kOwnUser = "6281234567890";
const char* kPeer = "6281111111111";
// Unknown to the simulated service until a test calls AddGroup for it.
const types::JID kGroup = types::NewJID("120363000000000002", types::kGroupServer);

class GroupHostileTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    // Two devices, so one group message to this user gives two reads; the WaitReceived(2) calls
    // below rely on that.
    users->AddUser(kPeer, {0, 2});
    client = MakeClient();
    // Added before the login so that no GroupInfo event can arrive unobserved.
    client->AddEventHandler([this](const events::Event& e) {
      if (auto* g = events::As<events::GroupInfo>(e)) {
        {
          std::lock_guard<std::mutex> lk(mu);
          infos.push_back(*g);
        }
        // Notified after the inner block has released mu, so the woken waiter can take the lock at
        // once.
        cv.notify_all();
      }
    });
    ConnectAndLogin();
  }

  // Takes the client's own cache lock, because the connection's tasks may change the cache at the
  // same time.
  bool Cached(const types::JID& group) {
    std::lock_guard<std::mutex> lk(client->groupState.groupCacheLock);
    return client->groupState.groupCache.count(group) != 0;
  }

  // Waits until this test's handler saw n GroupInfo events.
  bool InfosSeen(size_t n) {
    // Succeeds on n or more events and gives up after 10 seconds; tests that need an exact number
    // check infos.size() afterwards.
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return infos.size() >= n; });
  }

  std::condition_variable cv;
  std::mutex mu;
  // Guarded by mu; the handler appends in order of arrival.
  std::vector<events::GroupInfo> infos;
};

TEST_F(GroupHostileTest, ThousandsOfParticipantsAreReadAndSentTo) {
  std::vector<types::JID> members{User(kPeer)};
  // Counting up from 1000000 keeps the numbers distinct and equally long: "628991000000" to
  // "628991004999". With the real peer this makes 5001 members.
  for (int i = 0; i < 5000; ++i) members.push_back(User("62899" + std::to_string(1000000 + i)));
  users->AddGroup(kGroup, members);
  auto data = client->getCachedGroupData(util::Context::Background(), kGroup);
  ASSERT_OK(data.error());
  EXPECT_EQ(data->Members.size(), members.size());
  // The unknown numbers have no devices; the one real member still reads it.
  auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text("ramai"));
  ASSERT_OK(err);
  // Only the peer's devices 0 and 2 exist, so two reads are all that 5001 members can produce.
  ASSERT_TRUE(users->WaitReceived(2, 10s));
  for (const auto& r : users->Received()) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.text, "ramai");
  }
}

TEST_F(GroupHostileTest, ParticipantsWithoutJIDAreLoggedAndLeftOut) {
  wasim::GroupOptions options;
  // Adds three participant elements without a JID to the metadata answer, next to the valid peer.
  options.membersWithoutJID = 3;
  users->AddGroup(kGroup, {User(kPeer)}, options);
  auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text("halo"));
  ASSERT_OK(err);
  EXPECT_TRUE(logs->Contains("Possibly failed to parse participant element in group node: "));
  auto data = client->getCachedGroupData(util::Context::Background(), kGroup);
  ASSERT_OK(data.error());
  // Exactly the one valid member remains; the three broken entries leave no empty JIDs behind that
  // a later send would address.
  EXPECT_EQ(data->Members, std::vector<types::JID>{User(kPeer)});
  ASSERT_TRUE(users->WaitReceived(2, 10s));
  std::set<types::JID> readers;
  for (const auto& r : users->Received()) {
    EXPECT_EQ(r.error, "");
    readers.insert(r.device);
  }
  EXPECT_EQ(readers, (std::set<types::JID>{Device(kPeer, 0), Device(kPeer, 2)}));
}

TEST_F(GroupHostileTest, AMetadataAnswerWithoutGroupIsAMissingElementError) {
  users->SetOverride([](const binary::Node& iq) {
    // Only group queries get the empty result; other requests, such as those of the login, keep
    // their default answers.
    if (Attr(iq, "xmlns") != "w:g2") return wasim::IQAction::Default();
    return wasim::IQAction::Answer(binary::Node{"iq", {{"type", "result"}}, nullptr});
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), kGroup, Text("x"));
  ASSERT_FALSE(err.ok());
  // Two layers: the send adds "failed to get group members", and the rest is the missing element
  // error for <group>.
  EXPECT_EQ(err.Message(),
            "failed to get group members: missing <group> element in response to group info "
            "query");
  // A failed query must not leave an entry, or later sends would use it instead of asking again.
  EXPECT_FALSE(Cached(kGroup));
}

TEST_F(GroupHostileTest, NotificationsForUnknownGroupsAndBrokenOnesLeaveTheCacheAlone) {
  // A group this client never asked about: reported, nothing cached.
  users->AddGroup(kGroup, {User(kOwnUser)});
  // Changes the group in the simulated service and returns the matching notification; the client
  // learns of it only through SendToClient below.
  auto added = users->ChangeGroupMembers(kGroup, true, {User(kPeer)}, User(kOwnUser));
  ASSERT_OK(added.error());
  ASSERT_OK(users->SendToClient(*added));
  ASSERT_TRUE(InfosSeen(1));
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].JID, kGroup);
    EXPECT_EQ(infos[0].Join, std::vector<types::JID>{User(kPeer)});
    EXPECT_EQ(infos[0].JoinReason, "invite");
  }
  // The notification lists only the change, not the full membership, so caching from it would give
  // an incomplete group.
  EXPECT_FALSE(Cached(kGroup));

  // Broken ones: no time, a change without its versions, a link without its
  // group, a description whose body is not bytes. Each is logged.
  binary::Node no_time = *added;
  // Replaces all attributes but keeps the valid child, so that the missing time is what makes the
  // parser refuse it.
  no_time.Attrs = binary::AttrMap{{"from", kGroup}, {"type", "w:gp2"}, {"id", "N1"}};
  binary::Node no_versions = wasim::Notification(
      "w:gp2", kGroup,
      {binary::Node{"remove", {}, binary::Nodes{binary::Node{"participant", {{"jid", User(kPeer)}}, nullptr}}}});
  binary::Node no_link_group =
      wasim::Notification("w:gp2", kGroup, {binary::Node{"link", {{"link_type", "sub_group"}}, nullptr}});
  // The body holds child nodes where bytes are expected.
  binary::Node odd_body = wasim::Notification(
      "w:gp2", kGroup,
      {binary::Node{"description",
                    {{"id", "D1"}},
                    binary::Nodes{binary::Node{"body", {}, binary::Nodes{binary::Node{"x", {}, nullptr}}}}}});
  // An unknown change passes through in UnknownChanges; it marks the end.
  binary::Node marker = wasim::Notification("w:gp2", kGroup, {binary::Node{"frobnicate", {}, nullptr}});
  // Order matters: the marker goes last, so its event means the four broken ones have been
  // handled.
  for (const auto* n : {&no_time, &no_versions, &no_link_group, &odd_body, &marker}) {
    ASSERT_OK(service->SendNode(*n));
  }
  ASSERT_TRUE(InfosSeen(2));
  {
    std::lock_guard<std::mutex> lk(mu);
    // Exactly two, from the valid change and the marker: none of the broken notifications produced
    // an event.
    ASSERT_EQ(infos.size(), 2u);
    ASSERT_EQ(infos[1].UnknownChanges.size(), 1u);
    EXPECT_EQ(infos[1].UnknownChanges[0]->Tag, "frobnicate");
  }
  EXPECT_TRUE(logs->Contains(
      "Failed to parse group notification: group change doesn't contain required attributes: "));
  EXPECT_TRUE(logs->Contains(
      "Failed to parse group notification: group change remove element doesn't contain required "
      "attributes: "));
  EXPECT_TRUE(logs->Contains(
      "Failed to parse group notification: missing <group> element in group link"));
  EXPECT_TRUE(logs->Contains(
      "Failed to parse group notification: group change description has unexpected body: "));
  // Every one was acknowledged, and the connection stayed.
  for (const auto* n : {&no_time, &no_versions, &no_link_group, &odd_body}) {
    // Each ack is matched by the notification's own id, so one ack cannot stand in for another. An
    // unparsable notification is still acknowledged.
    const std::string id = Attr(*n, "id");
    EXPECT_TRUE(service
                    ->WaitForNode(
                        [&](const binary::Node& a) {
                          return a.Tag == "ack" && Attr(a, "class") == "notification" &&
                                 Attr(a, "id") == id;
                        },
                        5s)
                    .has_value())
        << id;
  }
  EXPECT_TRUE(client->IsConnected());
}

}  // namespace
}  // namespace clienttest
