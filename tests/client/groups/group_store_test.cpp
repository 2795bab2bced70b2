// Groups and the status broadcast against the device's real SQL store: the
// hidden user ids a group's metadata names go into the LID map (and the
// next encryption for those members uses them), and the status broadcast
// goes to the named contacts of the contact store as the account's status
// privacy allows.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/sqlstore/container.h"
#include "tests/client/peer_fixture.h"
#include "tests/expect_ok.h"
#include "tools/wasim/users.h"

namespace clienttest {
namespace {

const char* kOwnUser = "6281234567890";  // the account; the client is its device 7
const char* kPeerA = "6281111111111";
const char* kPeerB = "6282222222222";
const char* kPeerC = "6283333333333";
const char* kPeerD = "6284444444444";
const types::JID kGroup = types::NewJID("120363000000000011", types::kGroupServer);
const types::JID kLidGroup = types::NewJID("120363000000000012", types::kGroupServer);

types::JID Hidden(const std::string& user, uint16_t device = 0) {
  types::JID j = types::NewJID(user, types::kHiddenUserServer);
  j.Device = device;
  return j;
}

class GroupStoreTest : public PeerFixture {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("quelba-groups-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path);
    PeerFixture::SetUp();
    users->AddUser(kPeerA, {0, 5});
    users->AddUser(kPeerB, {0});
    users->AddUser(kPeerC, {0});
    users->AddUser(kOwnUser, {0});
    client = MakeClient();
    ConnectAndLogin();
  }
  void TearDown() override {
    PeerFixture::TearDown();
    containers.clear();
    std::filesystem::remove(path);
  }

  std::shared_ptr<store::Device> MakeDevice(bool) override {
    return SqlDevice(path, types::NewADJID(kOwnUser, 0, 7), containers);
  }

  // What each simulated device read of message id.
  std::map<types::JID, wasim::ReceivedMessage> ReadsOf(const std::string& id) {
    std::map<types::JID, wasim::ReceivedMessage> out;
    for (const auto& r : users->Received())
      if (r.id == id) out[r.device] = r;
    return out;
  }

  // The devices the message element with this id carries a copy for.
  std::set<types::JID> CopiesFor(const std::string& id) {
    std::set<types::JID> out;
    for (const auto& r : service->Records()) {
      if (r.dir != wasim::Direction::kIn || r.node.Tag != "message" || Attr(r.node, "id") != id)
        continue;
      for (const auto& to : r.node.GetChildByTag("participants").GetChildren())
        out.insert(*to.Attrs.Find("jid")->AsJID());
    }
    return out;
  }

  // Sends text to `to` and returns the devices that read it, each checked
  // to have read it under the sender key of `to`. The message carried a
  // copy for exactly those devices and the sending one.
  std::set<types::JID> SendAndRead(const types::JID& to, const std::string& text,
                                   size_t expected_reads) {
    const size_t before = users->Received().size();
    auto [res, err] = client->SendMessage(util::Context::Background(), to, Text(text));
    EXPECT_OK(err);
    if (!err.ok()) return {};
    EXPECT_TRUE(users->WaitReceived(before + expected_reads, 10s));
    std::set<types::JID> copies = CopiesFor(res.MessageID);
    EXPECT_EQ(copies.erase(Device(kOwnUser, 7)), 1u);
    std::set<types::JID> got;
    for (const auto& [dev, r] : ReadsOf(res.MessageID)) {
      got.insert(dev);
      EXPECT_EQ(r.error, "") << dev.String();
      EXPECT_EQ(r.senderKeyGroup, to.String()) << dev.String();
      EXPECT_TRUE(r.fromGroupCiphertext) << dev.String();
      EXPECT_EQ(r.text, text) << dev.String();
    }
    EXPECT_EQ(copies, got);
    return got;
  }

  bool HasSession(const types::JID& address) {
    auto has = client->Store->ContainsSession(util::Context::Background(), address.SignalAddress());
    EXPECT_OK(has.error());
    return has.ok() && *has;
  }

  std::filesystem::path path;
  std::vector<std::shared_ptr<store::sqlstore::Container>> containers;
};

TEST_F(GroupStoreTest, MembersHiddenIDsAreStoredAndUsedForTheirDevices) {
  const auto ctx = util::Context::Background();
  // A number-addressed group lists A with its hidden id ("lid"), B without.
  wasim::GroupOptions by_number;
  by_number.hiddenIDs = {{User(kPeerA), Hidden("111000111")}};
  users->AddGroup(kGroup, {User(kOwnUser), User(kPeerA), User(kPeerB)}, by_number);
  // A hidden-id group lists C by its hidden id with "phone_number", and D
  // only by number.
  wasim::GroupOptions by_lid;
  by_lid.addressingMode = "lid";
  by_lid.hiddenIDs = {{User(kPeerC), Hidden("333000333")}};
  users->AddGroup(kLidGroup, {User(kPeerC), User(kPeerD)}, by_lid);

  auto lid_group = client->getCachedGroupData(ctx, kLidGroup);
  ASSERT_OK(lid_group.error());
  EXPECT_EQ(lid_group->Members, (std::vector<types::JID>{Hidden("333000333"), User(kPeerD)}));

  // The first send asks for the group and encrypts for A's devices under
  // A's hidden id; B has none and keeps its number.
  EXPECT_EQ(SendAndRead(kGroup, "halo", 4),
            (std::set<types::JID>{Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5),
                                  Device(kPeerB, 0)}));
  for (uint16_t d : {0, 5}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(HasSession(Hidden("111000111", d)));
    EXPECT_FALSE(HasSession(Device(kPeerA, d)));
  }
  EXPECT_TRUE(HasSession(Device(kPeerB, 0)));

  // The map answers both ways for A and C, and nothing for B and D.
  struct Case {
    types::JID pn, lid;
  } cases[] = {
      {User(kPeerA), Hidden("111000111")},
      {User(kPeerC), Hidden("333000333")},
      {User(kPeerB), {}},
      {User(kPeerD), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pn.String());
    auto lid = client->Store->LIDs->GetLIDForPN(ctx, c.pn);
    ASSERT_OK(lid.error());
    EXPECT_EQ(lid->String(), c.lid.String());
    if (c.lid.IsEmpty()) continue;
    auto pn = client->Store->LIDs->GetPNForLID(ctx, c.lid);
    ASSERT_OK(pn.error());
    EXPECT_EQ(pn->String(), c.pn.String());
  }
  EXPECT_FALSE(logs->Contains("Failed to store LID mappings"));
}

// A LID map whose batch writes fail; lookups go to the real one.
class FailingBatchLIDs : public store::LIDStore {
 public:
  explicit FailingBatchLIDs(std::shared_ptr<store::LIDStore> inner) : inner_(std::move(inner)) {}
  util::Result<types::JID> GetLIDForPN(const store::Ctx& ctx, const types::JID& pn) override {
    return inner_->GetLIDForPN(ctx, pn);
  }
  util::Result<types::JID> GetPNForLID(const store::Ctx& ctx, const types::JID& lid) override {
    return inner_->GetPNForLID(ctx, lid);
  }
  util::Error PutLIDMapping(const store::Ctx& ctx, const types::JID& lid,
                            const types::JID& pn) override {
    return inner_->PutLIDMapping(ctx, lid, pn);
  }
  util::Error PutManyLIDMappings(const store::Ctx&,
                                 const std::vector<store::LIDMapping>&) override {
    return util::Error::New("disk full");
  }

 private:
  std::shared_ptr<store::LIDStore> inner_;
};

TEST_F(GroupStoreTest, AFailedMappingWriteIsLoggedAndTheSendGoesOn) {
  client->Store->LIDs = std::make_shared<FailingBatchLIDs>(client->Store->LIDs);
  wasim::GroupOptions options;
  options.hiddenIDs = {{User(kPeerA), Hidden("111000111")}};
  users->AddGroup(kGroup, {User(kOwnUser), User(kPeerA)}, options);
  EXPECT_EQ(SendAndRead(kGroup, "tetap", 3),
            (std::set<types::JID>{Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5)}));
  EXPECT_TRUE(logs->Contains("Failed to store LID mappings for members of " + kGroup.String() +
                             ": disk full"));
  EXPECT_TRUE(HasSession(Device(kPeerA, 0)));  // nothing was mapped
}

// The service's status privacy answer with one list, or a 404.
binary::Node PrivacyAnswer(const std::string& type, const std::vector<types::JID>& jids) {
  if (type.empty()) {
    return binary::Node{"iq",
                        {{"type", "error"}},
                        binary::Nodes{binary::Node{
                            "error", {{"code", "404"}, {"text", "item-not-found"}}, nullptr}}};
  }
  binary::Nodes user_nodes;
  for (const auto& j : jids) user_nodes.push_back(binary::Node{"user", {{"jid", j}}, nullptr});
  return binary::Node{
      "iq",
      {{"type", "result"}},
      binary::Nodes{binary::Node{
          "privacy",
          {},
          binary::Nodes{binary::Node{
              "list", {{"type", type}, {"default", "true"}}, std::move(user_nodes)}}}}};
}

TEST_F(GroupStoreTest, StatusGoesToTheNamedContactsThePrivacyAllows) {
  const auto ctx = util::Context::Background();
  ASSERT_OK(client->Store->Contacts->PutContactName(ctx, User(kPeerA), "Andi", "Andi Wijaya"));
  ASSERT_OK(client->Store->Contacts->PutContactName(ctx, User(kPeerB), "Budi", "Budi Santoso"));
  // C is known only by its push name: not a named contact.
  ASSERT_OK(client->Store->Contacts->PutPushName(ctx, User(kPeerC), "Cici").error());

  struct Case {
    const char* name;
    std::string type;  // empty: the service answers 404
    std::vector<types::JID> list;
    std::set<types::JID> readers;
  } cases[] = {
      {"no privacy lists",
       "",
       {},
       {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5), Device(kPeerB, 0)}},
      {"contacts",
       "contacts",
       {User(kPeerB)},
       {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5), Device(kPeerB, 0)}},
      {"all contacts but B",
       "blacklist",
       {User(kPeerB)},
       {Device(kOwnUser, 0), Device(kPeerA, 0), Device(kPeerA, 5)}},
  };
  const types::JID& status = types::StatusBroadcastJID();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users->SetFallback([&c](const binary::Node& iq) {
      if (Attr(iq, "xmlns") != "status") return wasim::IQAction::Default();
      return wasim::IQAction::Answer(PrivacyAnswer(c.type, c.list));
    });
    EXPECT_EQ(SendAndRead(status, std::string("status: ") + c.name, c.readers.size()), c.readers);
  }
}

}  // namespace
}  // namespace clienttest
