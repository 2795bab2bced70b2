// Device discovery: device-list parsing, the participant-list hash, the
// usync and Messenger queries and the per-user cache.
#include "client/send/device_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "binary/attr_utility.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"

namespace clienttest {
namespace {

// Checks how the client turns users into device lists, first through the parsing and hashing
// functions alone, then through GetUserDevicesContext against the simulated service. The parser
// tests feed hand-built nodes and compare the resulting JIDs in order, along with the counts of
// dropped entries. The fixture tests log a client in, then inspect the queries it sent, because
// caching and chunking show in their number and size. Usync nodes wrap the devices in a
// device-list, while the Messenger form puts them directly under devices and adds a dhash.
types::JID J(const std::string& user, uint16_t device,
             std::string_view server = types::kDefaultUserServer) {
  types::JID j = types::NewJID(user, server);
  j.Device = device;
  return j;
}

// The id is passed as text, as an attribute on the wire would be, so cases can hold values that
// are no valid number.
binary::Node DeviceNode(const char* id) { return binary::Node{"device", {{"id", id}}, {}}; }

TEST(ParticipantListHash, KnownValuesAndOrderIndependence) {
  EXPECT_EQ(client::participantListHashV2({}), "2:47DEQpj8");
  const auto lid0 = J("123", 0, types::kHiddenUserServer),
             lid2 = J("123", 2, types::kHiddenUserServer);
  EXPECT_EQ(client::participantListHashV2({lid0, lid2}), "2:8ybFeWrH");
  // The same two devices in reverse order give the same hash, so callers need not sort the list
  // first.
  EXPECT_EQ(client::participantListHashV2({lid2, lid0}), "2:8ybFeWrH");
  EXPECT_EQ(client::participantListHashV2({lid0}), "2:G/inIlGy");
  const std::string a = client::participantListHashV2({J("5511", 0), J("5511", 2)});
  EXPECT_EQ(a, client::participantListHashV2({J("5511", 2), J("5511", 0)}));
  // Two characters of prefix and eight of hash, whatever the number of participants.
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a.substr(0, 2), "2:");
  // Leaving out one device must change the hash, or a stale device list would go unnoticed.
  EXPECT_NE(a, client::participantListHashV2({J("5511", 0)}));
}

TEST(ParseDeviceList, Cases) {
  const types::JID user = J("5511", 0);
  struct Case {
    const char* name;
    binary::Node node;
    std::vector<uint16_t> want;
  };
  // An unusable entry is skipped without spoiling its neighbours, while a wrong outer tag or a
  // missing device-list gives an empty list. For 65537, which is 65536 + 1, the low 16 bits leave
  // device 1.
  std::vector<Case> cases{
      {"ids 0 and 3, one without id",
       binary::Node{"devices",
                    {},
                    binary::Nodes{binary::Node{"device-list",
                                               {},
                                               binary::Nodes{DeviceNode("0"), DeviceNode("3"),
                                                             binary::Node{"device", {}, {}}}}}},
       {0, 3}},
      {"other tags and bad ids skipped",
       binary::Node{"devices",
                    {},
                    binary::Nodes{binary::Node{
                        "device-list",
                        {},
                        binary::Nodes{binary::Node{"key-index-list", {{"id", "4"}}, {}},
                                      DeviceNode("x"), DeviceNode("65537")}}}},
       {1}},  // low 16 bits of 65537
      {"no device-list", binary::Node{"devices", {}, binary::Nodes{DeviceNode("1")}}, {}},
      {"wrong tag",
       binary::Node{"device",
                    {},
                    binary::Nodes{binary::Node{"device-list", {}, binary::Nodes{DeviceNode("1")}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::JID> want;
    // The expected JIDs take user and server from the queried user, since the nodes carry nothing
    // but device ids.
    for (uint16_t d : c.want) want.push_back(J("5511", d));
    EXPECT_EQ(client::parseDeviceList(user, c.node), want);
  }
}

// Lists the service sends are believed only up to a size any account has:
// repeats are dropped and what passes the bound is cut, and both are told.
TEST(ParseDeviceList, RepeatsAndLongListsAreCut) {
  const types::JID user = J("5511", 0);
  struct Case {
    const char* name;
    std::vector<int> ids;
    size_t kept;  // the first `kept` distinct ids, in order
    size_t duplicates;
    size_t overLimit;
  };
  // Half-open: range(0, 65) yields the 65 ids from 0 to 64, one more than the bound of 64.
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  // Keeps 3 and 0 in order of first appearance; the other three entries are repeats.
  std::vector<int> repeated{3, 3, 0, 3, 0};
  std::vector<int> over = range(0, 65);
  over.push_back(0);  // a repeat after the bound is a repeat, not an excess
  // Each entry ends up kept, as a duplicate or as over the limit, so the three numbers add up to
  // the input: 64 + 0 + 19936 = 20000, and 64 + 1 + 1 = 66 for the list with a trailing repeat.
  const std::vector<Case> cases{
      {"repeats", repeated, 2, 3, 0},
      {"the bound exactly", range(0, 64), 64, 0, 0},
      {"one beyond", range(0, 65), 64, 0, 1},
      {"one beyond and a repeat", over, 64, 1, 1},
      {"20000 devices", range(0, 20000), 64, 0, 19936},
      {"65537 is device 1 again", {1, 65537}, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binary::Nodes children;
    for (int id : c.ids)
      children.push_back(binary::Node{"device", {{"id", std::to_string(id)}}, {}});
    std::vector<types::JID> want;
    for (int id : c.ids) {
      // Narrowed before comparing, as repeats are judged by the resulting device: 1 and 65537 both
      // become 1, which leaves one kept and one duplicate.
      const types::JID d = J("5511", static_cast<uint16_t>(id));
      // The size is tested first, so once the list is full no further id is searched for or added.
      if (want.size() < c.kept && std::find(want.begin(), want.end(), d) == want.end())
        want.push_back(d);
    }
    // Fresh for each case, so counts from one list do not run into the next.
    client::DeviceListCut cut;
    const binary::Node usync{
        "devices", {}, binary::Nodes{binary::Node{"device-list", {}, children}}};
    EXPECT_EQ(client::parseDeviceList(user, usync, &cut), want);
    EXPECT_EQ(cut.duplicates, c.duplicates);
    EXPECT_EQ(cut.overLimit, c.overLimit);
    client::DeviceListCut fb_cut;
    // The same children without the device-list wrapper; both parsers must keep the same devices
    // and report the same cuts.
    auto fb = client::parseFBDeviceList(user, binary::Node{"devices", {}, children}, &fb_cut);
    EXPECT_EQ(fb.devices, want);
    EXPECT_EQ(fb_cut.duplicates, c.duplicates);
    EXPECT_EQ(fb_cut.overLimit, c.overLimit);
  }
}

TEST(ParseFBDeviceList, DevicesAndHash) {
  const types::JID user = J("100", 0, types::kMessengerServer);
  auto entry = client::parseFBDeviceList(
      user, binary::Node{"devices",
                         {{"dhash", "abc"}},
                         binary::Nodes{DeviceNode("0"), DeviceNode("7"),
                                       binary::Node{"other", {{"id", "2"}}, {}}}});
  // The child tagged "other" is ignored although it has a valid id, and the Messenger server is
  // kept on each JID.
  EXPECT_EQ(entry.devices, (std::vector<types::JID>{J("100", 0, types::kMessengerServer),
                                                    J("100", 7, types::kMessengerServer)}));
  EXPECT_EQ(entry.dhash, "abc");
  // A missing dhash reads as empty, and a node without children is no error.
  EXPECT_EQ(client::parseFBDeviceList(user, binary::Node{"devices", {}, {}}).dhash, "");
}

bool IsIQ(const binary::Node& n, const std::string& xmlns) {
  if (n.Tag != "iq") return false;
  const binary::Value* v = n.Attrs.Find("xmlns");
  // The attribute may be missing or hold something other than a string, so both are ruled out
  // before it is dereferenced.
  return v && v->AsString() && *v->AsString() == xmlns;
}

// Adds one known user with devices 0 and 2, so any other number used in these tests is unknown to
// the service.
class DiscoveryFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser("5511", {0, 2});
    client = MakeClient();
    ConnectAndLogin();
  }
  // Counts over the whole connection, not since the last call, so within a test the expected
  // numbers only grow or stay.
  size_t Count(const std::string& xmlns) {
    return service->CountNodes([&](const binary::Node& n) { return IsIQ(n, xmlns); });
  }
};

TEST_F(DiscoveryFixture, UsyncRequestLayout) {
  const types::JID pn = types::NewJID("5511", types::kDefaultUserServer);
  const types::JID legacy = types::NewJID("5522", types::kLegacyUserServer);
  const types::JID lid = types::NewJID("777", types::kHiddenUserServer);
  // Three kinds of address go into a single query. Two are unknown to the service, and they
  // shorten the result instead of failing the call.
  auto devices = client->GetUserDevicesContext(util::Context::Background(), {pn, legacy, lid});
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  // The known user's devices, then nothing for the unknown ones.
  EXPECT_EQ(*devices, (std::vector<types::JID>{J("5511", 0), J("5511", 2)}));

  auto iq = service->WaitForNode([](const binary::Node& n) { return IsIQ(n, "usync"); }, 5s);
  ASSERT_TRUE(iq.has_value());
  auto ag = iq->AttrGetter();
  EXPECT_EQ(ag.OptionalString("type"), "get");
  EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), types::ServerJID());
  // Fatal, because the next line takes the first child by index.
  ASSERT_EQ(iq->GetChildren().size(), 1u);
  const binary::Node& usync = iq->GetChildren()[0];
  EXPECT_EQ(usync.Tag, "usync");
  auto uag = usync.AttrGetter();
  // The sid is the one value not fixed in advance, so it only has to be there.
  EXPECT_FALSE(uag.OptionalString("sid").empty());
  EXPECT_EQ(uag.OptionalString("mode"), "query");
  EXPECT_EQ(uag.OptionalString("last"), "true");
  EXPECT_EQ(uag.OptionalString("index"), "0");
  EXPECT_EQ(uag.OptionalString("context"), "message");
  ASSERT_EQ(usync.GetChildren().size(), 2u);
  // Comparing the XML text covers tags, attributes and children at once, so an extra attribute
  // would fail too.
  EXPECT_EQ(
      usync.GetChildren()[0].XMLString(),
      (binary::Node{"query", {}, binary::Nodes{binary::Node{"devices", {{"version", "2"}}, {}}}})
          .XMLString());
  // Users are listed in the order given. The legacy address is sent as the text of a contact
  // element, while the other two are jid attributes.
  EXPECT_EQ(usync.GetChildren()[1].XMLString(),
            (binary::Node{
                 "list",
                 {},
                 binary::Nodes{
                     binary::Node{"user", {{"jid", pn}}, {}},
                     binary::Node{
                         "user", {}, binary::Nodes{binary::Node{"contact", {}, legacy.String()}}},
                     binary::Node{"user", {{"jid", lid}}, {}}}})
                .XMLString());
}

TEST_F(DiscoveryFixture, CacheBotsAndUnknownServers) {
  const auto ctx = util::Context::Background();
  auto empty = client->GetUserDevicesContext(ctx, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Count("usync"), 0u);

  const types::JID bot = types::NewJID("867051314767696", types::kBotServer);
  auto bots = client->GetUserDevicesContext(ctx, {bot});
  ASSERT_TRUE(bots.ok());
  // A bot is its own only device, so it is returned as it came and no query is sent.
  EXPECT_EQ(*bots, std::vector<types::JID>{bot});
  EXPECT_EQ(Count("usync"), 0u);

  const types::JID known = types::NewJID("5511", types::kDefaultUserServer);
  const types::JID unknown = types::NewJID("5599", types::kDefaultUserServer);
  // Fills the cache for both users: 5511 with two devices, 5599 with an empty list.
  ASSERT_TRUE(client->GetUserDevicesContext(ctx, {known, unknown}).ok());
  EXPECT_EQ(Count("usync"), 1u);
  // The known user is answered from the cache; the one cached with an empty
  // list is asked again, alone.
  auto again = client->GetUserDevicesContext(ctx, {unknown, known});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (std::vector<types::JID>{J("5511", 0), J("5511", 2)}));
  // Exactly one more query, although a cached entry exists for both users; an empty one does not
  // count as an answer.
  EXPECT_EQ(Count("usync"), 2u);
  // This copy has to stay alive as long as second is used, since second points into it.
  auto last = service->Records();
  const binary::Node* second = nullptr;
  for (const auto& r : last) {
    // The loop has no break, so second ends up at the latest usync request. Only kIn is
    // considered, which leaves out the service's answers.
    if (r.dir == wasim::Direction::kIn && IsIQ(r.node, "usync")) second = &r.node;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetChildByTag("usync", "list").GetChildren().size(), 1u);

  for (const char* server : {"newsletter", "broadcast"}) {
    auto bad = client->GetUserDevicesContext(ctx, {types::NewJID("1", server)});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), fmt::format("unknown user server '{}'", server));
  }
  // Still two: an unknown server is rejected before any query goes out.
  EXPECT_EQ(Count("usync"), 2u);
}

TEST_F(DiscoveryFixture, UsyncAnswerWithoutListFails) {
  // Both hooks fall back to the default action, so the simulated users no longer supply a device
  // list. The call must then fail, not pass the user off as having no devices.
  users->SetFallback([](const binary::Node&) { return wasim::IQAction::Default(); });
  service->SetIQHandler([](const binary::Node&) { return wasim::IQAction::Default(); });
  auto r = client->GetUserDevicesContext(util::Context::Background(),
                                         {types::NewJID("5511", types::kDefaultUserServer)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "missing <list> element in response to usync query");
}

TEST_F(DiscoveryFixture, MessengerUsersAreAskedInChunksOf15) {
  std::vector<size_t> chunk_sizes;
  std::mutex mu;
  users->SetFallback([&](const binary::Node& iq) {
    // Other queries still get their default treatment, so only the Messenger ones are recorded and
    // answered here.
    if (!IsIQ(iq, "fbid:devices")) return wasim::IQAction::Default();
    binary::Nodes answers;
    const auto asked = iq.GetChildByTag("users").GetChildren();
    {
      std::lock_guard<std::mutex> lk(mu);
      chunk_sizes.push_back(asked.size());
    }
    for (const auto& u : asked) {
      // Each answer repeats the jid it was asked for and lists two devices, so every requested
      // user can be told apart in the result.
      answers.push_back(binary::Node{
          "user",
          {{"jid", *u.Attrs.Find("jid")->AsJID()}},
          binary::Nodes{binary::Node{
              "devices", {{"dhash", "h"}}, binary::Nodes{DeviceNode("0"), DeviceNode("1")}}}});
    }
    return wasim::IQAction::Answer(binary::Node{
        "iq", {{"type", "result"}}, binary::Nodes{binary::Node{"users", {}, std::move(answers)}}});
  });
  std::vector<types::JID> fb;
  fb.reserve(31);
  // 31 is two full chunks of 15 and a remainder of one, which exercises the last, partly filled
  // chunk as well.
  for (int i = 0; i < 31; ++i)
    fb.push_back(types::NewJID(std::to_string(1000 + i), types::kMessengerServer));
  auto devices = client->GetUserDevicesContext(util::Context::Background(), fb);
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  EXPECT_EQ(devices->size(), 62u);
  // Results keep the request order across chunks: with two devices per user, index 61 = 30 * 2 + 1
  // is the second device of user 1000 + 30.
  EXPECT_EQ((*devices)[61], J("1030", 1, types::kMessengerServer));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(chunk_sizes, (std::vector<size_t>{15, 15, 1}));
  }
  std::lock_guard<std::mutex> lk(client->sendState.userDevicesCacheLock);
  // Indexing would insert a blank entry if the user had not been cached, and its empty dhash would
  // then fail the comparison.
  EXPECT_EQ(client->sendState.userDevicesCache[fb[0]].dhash, "h");
}

}  // namespace
}  // namespace clienttest
