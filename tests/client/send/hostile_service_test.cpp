// A hostile or broken service: a usync answer listing tens of thousands of
// devices per user, or a user twice, must not turn into requests the wire
// cannot carry (the send goes on with the bounded lists and the process
// lives); a refused prekey request leaves the devices out and says which.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "client/prekeys/prekeys.h"
#include "client/send/device_discovery.h"
#include "proto/WAAdv.pb.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"

namespace clienttest {
namespace {

const char* kOwnUser = "6281234567890";  // the account; the client is its device 7
const char* kPeerUser = "6281111111111";

bool IsIQ(const binary::Node& n, const std::string& xmlns) {
  if (n.Tag != "iq") return false;
  const binary::Value* v = n.Attrs.Find("xmlns");
  return v && v->AsString() && *v->AsString() == xmlns;
}

// A usync answer listing `devices` devices (ids 0 to devices - 1, then
// device 5 once more) for every user asked, and the first user twice.
binary::Node FloodedUsyncAnswer(const binary::Node& iq, int devices) {
  binary::Nodes users;
  auto list = iq.GetOptionalChildByTag("usync", "list");
  for (const auto& user : list ? list->GetChildren() : binary::Nodes{}) {
    const binary::Value* v = user.Attrs.Find("jid");
    if (!v || !v->AsJID()) continue;
    binary::Nodes device_nodes;
    device_nodes.reserve(static_cast<size_t>(devices) + 1);
    for (int d = 0; d < devices; ++d) {
      device_nodes.push_back(binary::Node{"device", {{"id", std::to_string(d)}}, {}});
    }
    device_nodes.push_back(binary::Node{"device", {{"id", "5"}}, {}});
    binary::Node entry{
        "user",
        {{"jid", *v->AsJID()}},
        binary::Nodes{
            binary::Node{"devices",
                         {},
                         binary::Nodes{binary::Node{"device-list", {}, std::move(device_nodes)}}}}};
    if (users.empty()) users.push_back(entry);
    users.push_back(std::move(entry));
  }
  return binary::Node{"iq",
                      {{"type", "result"}},
                      binary::Nodes{binary::Node{
                          "usync", {}, binary::Nodes{binary::Node{"list", {}, std::move(users)}}}}};
}

class HostileServiceFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    users->AddUser(kPeerUser, {0, 5});
    users->AddUser(kOwnUser, {0});
    client = MakeClient();
    client->Store->Account = Account(/*signatures=*/false);
    ConnectAndLogin();
  }
  // What the service's overrides saw; members, so they outlive any request
  // that arrives as a test ends.
  std::mutex mu;
  std::vector<size_t> prekeyRequests;  // "user" children per prekey request
};

// 33,000 devices for the recipient and as many for the own account once made
// a prekey request of 66,000 children, which the encoder cannot write.
TEST_F(HostileServiceFixture, AFloodedUsyncAnswerIsCutAndTheSendGoesOn) {
  users->SetOverride([&](const binary::Node& iq) {
    if (IsIQ(iq, "usync")) return wasim::IQAction::Answer(FloodedUsyncAnswer(iq, 33000));
    if (IsIQ(iq, "encrypt")) {
      std::lock_guard<std::mutex> lk(mu);
      prekeyRequests.push_back(iq.GetChildByTag("key").GetChildren().size());
    }
    return wasim::IQAction::Default();
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("halo"));
  ASSERT_OK(err);

  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(prekeyRequests.size(), 1u);
    // The first 64 of the peer's and of the own account's, less the sending
    // device: the client has no session yet, so every one is asked for.
    EXPECT_EQ(prekeyRequests[0], 2 * client::kMaxDevicesPerUser - 1);
  }
  for (const char* user : {kPeerUser, kOwnUser}) {
    EXPECT_TRUE(logs->Contains(fmt::format(
        "Left out 1 repeated devices and 32936 devices beyond the first 64 in the device list of "
        "{}",
        User(user))))
        << user;
  }
  EXPECT_TRUE(logs->Contains(
      fmt::format("Left out a repeated entry for {} in the usync answer", User(kPeerUser))));

  // The peer's real devices got the message; the cache holds the bounded list.
  ASSERT_TRUE(users->WaitReceived(2, 10s));
  auto cached = client->GetUserDevicesContext(util::Context::Background(), {User(kPeerUser)});
  ASSERT_OK(cached.error());
  EXPECT_EQ(cached->size(), client::kMaxDevicesPerUser);
}

// More devices than one request can name are asked in several requests,
// each within the bound, and the answers are merged.
TEST_F(HostileServiceFixture, PreKeysForMoreDevicesThanOneRequestHoldsAreAskedInParts) {
  users->SetOverride([&](const binary::Node& iq) {
    if (!IsIQ(iq, "encrypt")) return wasim::IQAction::Default();
    const auto& asked = iq.GetChildByTag("key").GetChildren();
    {
      std::lock_guard<std::mutex> lk(mu);
      prekeyRequests.push_back(asked.size());
    }
    // An error entry for the first device of each request.
    binary::Nodes answers;
    answers.push_back(binary::Node{"user",
                                   {{"jid", *asked.front().Attrs.Find("jid")->AsJID()}},
                                   binary::Nodes{binary::Node{"error", {{"code", "404"}}, {}}}});
    return wasim::IQAction::Answer(binary::Node{
        "iq", {{"type", "result"}}, binary::Nodes{binary::Node{"list", {}, std::move(answers)}}});
  });
  constexpr size_t kPerRequest = 65535;  // a list header's largest count
  std::vector<types::JID> devices;
  for (int u = 0; devices.size() < 70000; ++u) {
    for (uint16_t d = 0; d < 64 && devices.size() < 70000; ++d) {
      devices.push_back(Device(std::to_string(6280000000 + u), d));
    }
  }
  auto fetched = client::fetchPreKeys(*client, util::Context::Background(), devices);
  ASSERT_OK(fetched.error());
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(prekeyRequests, (std::vector<size_t>{kPerRequest, 70000 - kPerRequest}));
  }
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ(fetched->count(devices.front()), 1u);
  EXPECT_EQ(fetched->count(devices[kPerRequest]), 1u);
}

TEST_F(HostileServiceFixture, ARefusedPreKeyRequestNamesTheDevicesLeftOut) {
  users->SetOverride([&](const binary::Node& iq) {
    if (!IsIQ(iq, "encrypt")) return wasim::IQAction::Default();
    return wasim::IQAction::Answer(
        binary::Node{"iq",
                     {{"type", "error"}},
                     binary::Nodes{binary::Node{
                         "error", {{"code", "500"}, {"text", "internal-server-error"}}, {}}}});
  });
  auto [res, err] = client->SendMessage(util::Context::Background(), User(kPeerUser), Text("halo"));
  EXPECT_FALSE(err.ok());  // no device could be encrypted for
  EXPECT_TRUE(logs->Contains(fmt::format(
      "Failed to fetch prekeys for [{} {} {}] to retry encryption: ", Device(kPeerUser, 0),
      Device(kPeerUser, 5), Device(kOwnUser, 0))));
}

}  // namespace
}  // namespace clienttest
