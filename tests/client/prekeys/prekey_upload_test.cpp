// Keeping prekeys on the service: the node form, the post-login check and
// the race window of uploads, against wasim's prekey store.
#include <atomic>

#include "client/prekeys/prekeys.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"

namespace clienttest {
namespace {

// Exercises the sending side of prekeys: their node form, the count check at login, the guard
// against a repeated upload and the failures of the count query. Apart from the node test, a
// client logs in to a wasim service and the outcome is read from the service's record for Own(),
// the client's store or the log. Own() has to be the JID the client logs in with, or those lookups
// would miss its keys. Seeded counts and scripted answers must be in place before the call they
// are meant to affect.
const types::JID& Own() {
  static const types::JID j = types::NewADJID("6281234567890", 0, 7);
  return j;
}

// Counts how often the client asks the store for keys to upload.
class CountingPreKeys : public ForwardingPreKeys {
 public:
  using ForwardingPreKeys::ForwardingPreKeys;
  // The count goes up before the call is forwarded, so failed requests count too. It shows whether
  // an upload got as far as picking keys, which the service's own upload count cannot tell.
  util::Result<std::vector<store::PreKey>> GetOrGenPreKeys(const store::Ctx& ctx,
                                                           uint32_t count) override {
    ++get_or_gen;
    return ForwardingPreKeys::GetOrGenPreKeys(ctx, count);
  }
  std::atomic<int> get_or_gen{0};
};

// The namespace alone is not enough, since the count query uses "encrypt" too; the type "set"
// singles out the upload. A missing or non-text attribute gives false.
bool IsUpload(const binary::Node& n) {
  if (n.Tag != "iq") return false;
  auto* ns = n.Attrs.Find("xmlns");
  auto* type = n.Attrs.Find("type");
  return ns && ns->AsString() && *ns->AsString() == "encrypt" && type && type->AsString() &&
         *type->AsString() == "set";
}

TEST(PreKeyNodeTest, IdTravelsAsLowThreeBytesAndSignedKeysCarryTheSignature) {
  store::PreKey key;
  static_cast<store::KeyPair&>(key) = store::NewKeyPair();
  // The id needs four bytes but three travel: 0x01ABCDEF goes out as AB CD EF and the leading 01
  // is lost.
  key.KeyID = 0x01ABCDEF;
  binary::Node node = client::preKeyToNode(key);
  EXPECT_EQ(node.Tag, "key");
  ASSERT_EQ(node.GetChildren().size(), 2u);
  EXPECT_EQ(node.GetChildren()[0].Tag, "id");
  EXPECT_EQ(node.GetChildren()[0].Content.AsBytes()->ToVector(),
            (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(node.GetChildren()[1].Tag, "value");
  EXPECT_EQ(node.GetChildren()[1].Content.AsBytes()->ToVector(),
            std::vector<uint8_t>(key.Pub.begin(), key.Pub.end()));

  // Holding a signature is what turns the node into "skey" with a third child. The small id 3 is
  // still written as three bytes, 0, 0, 3.
  store::PreKey signed_key = store::NewKeyPair().CreateSignedPreKey(3);
  binary::Node skey = client::preKeyToNode(signed_key);
  EXPECT_EQ(skey.Tag, "skey");
  ASSERT_EQ(skey.GetChildren().size(), 3u);
  EXPECT_EQ(skey.GetChildren()[0].Content.AsBytes()->ToVector(), (std::vector<uint8_t>{0, 0, 3}));
  EXPECT_EQ(skey.GetChildren()[2].Tag, "signature");
  EXPECT_EQ(skey.GetChildren()[2].Content.AsBytes()->ToVector(),
            std::vector<uint8_t>(signed_key.Signature->begin(), signed_key.Signature->end()));

  auto nodes = client::preKeysToNodes({key, signed_key});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1], skey);
}

TEST_F(ClientFixture, LoginUploadsPrekeysOnlyWhenTheServerRunsLow) {
  struct Case {
    int server_count;
    int uploads;
  };
  // The two counts sit on either side of the limit: 4 keys on the server cause an upload, 5 do
  // not.
  for (Case c : {Case{4, 1}, Case{5, 0}}) {
    SCOPED_TRACE(c.server_count);
    rec = std::make_shared<EventRecorder>();
    auto svc = wasim::Service::Start({});
    ASSERT_OK(svc.error());
    // Each round swaps in a new service before making its client, so uploads counted in the first
    // round cannot leak into the second.
    service = std::move(svc).value();
    auto stop = StopAtExit();
    client = MakeClient();
    // The store already uploaded a batch earlier.
    auto earlier = client->Store->PreKeys->GetOrGenPreKeys(util::Context::Background(), 50);
    ASSERT_OK(earlier.error());
    // Marking by the last id covers the whole batch of 50. The login upload then needs 50 fresh
    // keys, which is why the store reports 100 uploaded at the end.
    ASSERT_OK(client->Store->PreKeys->MarkPreKeysAsUploaded(util::Context::Background(),
                                                            earlier->back().KeyID));
    service->SeedPreKeys(Own(), c.server_count);
    ConnectAndLogin();
    auto held = service->KeysOf(Own());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->uploads, c.uploads);
    if (c.uploads == 0) {
      EXPECT_EQ(held->prekeys.size(), 5u);
      continue;
    }
    // An upload adds to what the server holds: 4 seeded plus 50 new keys make 54.
    EXPECT_EQ(held->prekeys.size(), 54u);
    EXPECT_EQ(held->registration_id, client->Store->RegistrationID);
    EXPECT_EQ(held->identity, client->Store->IdentityKey.Pub);
    EXPECT_EQ(held->signed_prekey, client->Store->SignedPreKey.Pub);
    auto upload = service->WaitForNode(IsUpload, 1s);
    ASSERT_TRUE(upload.has_value());
    std::vector<std::string> tags;
    for (const auto& child : upload->GetChildren()) tags.push_back(child.Tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"registration", "type", "identity", "list", "skey"}));
    EXPECT_EQ(upload->GetChildByTag("list").GetChildren().size(), 50u);
    auto uploaded = client->Store->PreKeys->UploadedPreKeyCount(util::Context::Background());
    ASSERT_OK(uploaded.error());
    EXPECT_EQ(*uploaded, 100);
    EXPECT_TRUE(logs->Contains("Prekey count after upload: 54"));
  }
}

TEST_F(ClientFixture, SecondUploadWithinTheRaceWindowAsksTheServerFirst) {
  client = MakeClient();
  // The counter wraps the store's real prekeys and must be installed before the login, because the
  // login's own upload is the first one counted.
  auto counting = std::make_shared<CountingPreKeys>(client->Store->PreKeys);
  client->Store->PreKeys = counting;
  ConnectAndLogin();  // the store has nothing uploaded: the login uploads 50
  ASSERT_EQ(service->KeysOf(Own())->uploads, 1);
  ASSERT_EQ(counting->get_or_gen.load(), 1);

  // The server already holds 50: the second upload stops after the count.
  client->uploadPreKeys(util::Context::Background());
  EXPECT_EQ(counting->get_or_gen.load(), 1);
  EXPECT_EQ(service->KeysOf(Own())->uploads, 1);
  EXPECT_TRUE(logs->Contains("Canceling prekey upload request due to likely race condition"));

  // With the server below 50 the same call uploads.
  service->SeedPreKeys(Own(), 10);
  // Ten keys would be enough to skip the upload at login, where five suffice, yet here they lead
  // to one. The guard against repeated uploads therefore works with a higher limit than the login
  // check.
  client->uploadPreKeys(util::Context::Background());
  EXPECT_EQ(counting->get_or_gen.load(), 2);
  EXPECT_EQ(service->KeysOf(Own())->uploads, 1 + 1);
}

TEST_F(ClientFixture, ServerPreKeyCountErrors) {
  client = MakeClient();
  ConnectAndLogin();
  // Installed after the login so that the login's prekey exchange gets normal answers. Requests in
  // other namespaces keep their default handling; the count "many" is not a number, and the error
  // has to name the attribute.
  service->SetIQHandler([](const binary::Node& iq) {
    auto* ns = iq.Attrs.Find("xmlns");
    if (ns && ns->AsString() && *ns->AsString() == "encrypt") {
      return wasim::IQAction::Answer(
          binary::Node{"iq",
                       {{"type", "result"}},
                       binary::Nodes{binary::Node{"count", {{"value", "many"}}, {}}}});
    }
    return wasim::IQAction::Default();
  });
  auto count = client->getServerPreKeyCount(util::Context::Background());
  ASSERT_FALSE(count.ok());
  EXPECT_NE(count.error().Message().find("value"), std::string::npos) << count.error().Message();

  // This handler replaces the first and answers every request with an error. The prefix checked
  // below tells the caller which step failed.
  service->SetIQHandler([](const binary::Node&) {
    return wasim::IQAction::Answer(binary::Node{
        "iq",
        {{"type", "error"}},
        binary::Nodes{binary::Node{"error", {{"code", "500"}, {"text", "internal"}}, {}}}});
  });
  auto failed = client->getServerPreKeyCount(util::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("failed to get prekey count on server: ", 0), 0u);
}

}  // namespace
}  // namespace clienttest
