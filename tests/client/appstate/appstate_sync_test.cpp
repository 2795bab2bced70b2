// App state against the simulated service and phone: the first fetch finds
// the key missing and asks the phone once; the phone's key share resumes
// the fetch, which syncs every collection from a snapshot into the stores;
// a "server_sync" notification later fetches only the new patch (kept on
// the media host); a patch with a bad MAC is refused and the collection
// stays at its version.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/appstate/appstate_sync.h"
#include "tests/client/client_test_support.h"
#include "tests/store/sql_fixture.h"
#include "tools/wasim/app_state.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/users.h"
#include "types/events/appstate.h"
#include "util/format.h"

namespace {

using namespace clienttest;
namespace fs = std::filesystem;

constexpr const char* kOwnUser = "6281234567890";
const std::string kAni = "6281111111111@s.whatsapp.net";
const std::string kBudi = "6282222222222@s.whatsapp.net";

WASyncAction::SyncActionValue Value(int64_t ts) {
  WASyncAction::SyncActionValue v;
  v.set_timestamp(ts);
  return v;
}

class AppStateFixture : public ClientFixture {
 protected:
  std::shared_ptr<store::Device> MakeDevice(bool paired) override {
    auto dev = ClientFixture::MakeDevice(paired);
    // The app-state tables, contacts and chat settings of a real store.
    sql_ = store::testing::OpenContainer(dir_.File("wa.db"));
    auto sql_dev = store::testing::PairedDevice(*sql_, "6281234567890:7@s.whatsapp.net");
    dev->AppStateKeys = sql_dev->AppStateKeys;
    dev->AppState = sql_dev->AppState;
    dev->Contacts = sql_dev->Contacts;
    dev->ChatSettings = sql_dev->ChatSettings;
    return dev;
  }

  void SetUp() override {
    ClientFixture::SetUp();
    media_dir_ = fs::temp_directory_path() / ("quelba-appstate-" + util::HexEncode(util::crypto::RandomBytes(6)));
    ASSERT_TRUE(fs::create_directory(media_dir_));
    auto cert = wasim::WriteTestCertificate(media_dir_);
    ASSERT_OK(cert.error());
    auto h = wasim::MediaHost::Start(cert->first, cert->second);
    ASSERT_OK(h.error());
    host_ = std::move(h).value();
    server_ = std::make_unique<wasim::AppStateService>(host_.get());
    server_->SetKey(std::string("\x00\x01", 2) + "sim-key", "the account's app state key data");
    users = std::make_unique<wasim::Users>(*service);
    users->AddUser(kOwnUser, {0});
    users->SetFallback([this](const binary::Node& iq) {
      if (server_->IsSyncRequest(iq)) return server_->Answer(iq);
      if (Attr(iq, "xmlns") == "w:m") return wasim::IQAction::Answer(wasim::MediaConnAnswer({host_->Hostname()}));
      return wasim::IQAction::Default();
    });

    // The account's state: a contact name (its first sync goes to the
    // contact store in one batch), a mute and a pin, the own push name.
    auto contact = Value(1700000000000);
    contact.mutable_contactaction()->set_firstname("Ani");
    contact.mutable_contactaction()->set_fullname("Ani Rahma");
    server_->AddPatch("critical_unblock_low", {{false, {"contact", kAni}, contact, {}, {}}});
    auto mute = Value(1700000000001);
    mute.mutable_muteaction()->set_muted(true);
    mute.mutable_muteaction()->set_muteendtimestamp(1900000000000);
    auto pin = Value(1700000000002);
    pin.mutable_pinaction()->set_pinned(true);
    server_->AddPatch("regular_high", {{false, {"mute", kAni}, mute, {}, {}}, {false, {"pin_v1", kBudi}, pin, {}, {}}});
    auto push = Value(1700000000003);
    push.mutable_pushnamesetting()->set_name("Toko Pulsa");
    server_->AddPatch("critical_block", {{false, {"setting_pushName"}, push, {}, {}}});

    client = MakeClient();
    transport::WSDialer dialer;
    dialer.ExtraCAFile = cert->first.string();
    client->SetWSDialer(dialer);
    client->notifyState.notificationTaskDone = [this](const binary::Node&) { Count(notifications_); };
    sync_ = client::appStateOf(*client);
    ASSERT_NE(sync_, nullptr);
    sync_->keyRequestDone = [this] { Count(key_request_tasks_); };
    sync_->keyShareDone = [this] { Count(key_shares_); };
    client->AddEventHandler([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto* m = events::As<events::Mute>(e)) mutes_.push_back(*m);
      if (auto* c = events::As<events::AppStateSyncComplete>(e)) complete_.push_back(c->Name);
      if (events::As<events::Contact>(e)) ++contact_events_;
    });
    ConnectAndLogin();
    ASSERT_TRUE(Eventually([&] { return service->KeysOf(client->Store->GetJID()).has_value(); }));
    // The phone has written to this device before (as after every pairing),
    // so the two have a session for peer messages.
    auto hello = users->DirectMessage(Device(kOwnUser, 0), {"PHONE1", "hello"});
    ASSERT_OK(hello.error());
    ASSERT_OK(users->SendToClient(*hello));
    ASSERT_TRUE(rec->Wait("*events.Message"));
  }
  void StopUsers() override { users.reset(); }
  void TearDown() override {
    client.reset();
    users.reset();
    host_.reset();
    ClientFixture::TearDown();
    std::error_code ec;
    fs::remove_all(media_dir_, ec);
  }

  void Count(int& n) {
    std::lock_guard<std::mutex> lk(mu_);
    ++n;
  }
  int Read(const int& n) {
    std::lock_guard<std::mutex> lk(mu_);
    return n;
  }
  // Key requests the client sent to the phone: peer messages marked with
  // the high push priority that only key requests carry.
  size_t KeyRequests() {
    return service->CountNodes([](const binary::Node& n) {
      return n.Tag == "message" && Attr(n, "category") == "peer" && Attr(n, "push_priority") == "high";
    });
  }
  uint64_t StoredVersion(const std::string& name) {
    auto v = client->Store->AppState->GetAppStateVersion(util::Context::Background(), name);
    EXPECT_OK(v);
    return v.ok() ? v->Version : 0;
  }
  void Notify(const std::vector<std::string>& names) {
    const int before = Read(notifications_);
    ASSERT_OK(service->SendNode(server_->ServerSyncNotification(names)));
    ASSERT_TRUE(Eventually([&] { return Read(notifications_) > before; }, 20s));
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::sqlstore::Container> sql_;
  fs::path media_dir_;
  std::unique_ptr<wasim::MediaHost> host_;
  std::unique_ptr<wasim::AppStateService> server_;
  std::unique_ptr<wasim::Users> users;
  client::AppStateSync* sync_ = nullptr;
  std::mutex mu_;
  int notifications_ = 0, key_request_tasks_ = 0, key_shares_ = 0, contact_events_ = 0;
  std::vector<events::Mute> mutes_;
  std::vector<std::string> complete_;
};

TEST_F(AppStateFixture, MissingKeyIsAskedOnceAndTheShareResumesThenOnlyChangesAreFetched) {
  const util::Context ctx = util::Context::Background();
  // Two collections fail on the same missing key: one request to the phone.
  util::Error err = client::FetchAppState(client.get(), ctx, "regular_high", false, false);
  EXPECT_EQ(err.Message(),
            "failed to decode app state regular_high patches: failed to get key 000173696D2D6B6579 to "
            "verify patch v1 MACs: didn't find app state key");
  err = client::FetchAppState(client.get(), ctx, "critical_unblock_low", false, false);
  EXPECT_FALSE(err.ok());
  ASSERT_TRUE(Eventually([&] { return Read(key_request_tasks_) == 2; }));
  ASSERT_TRUE(Eventually([&] { return KeyRequests() >= 1; }));
  EXPECT_EQ(KeyRequests(), 1u);
  EXPECT_EQ(StoredVersion("regular_high"), 0u);

  // The phone shares the key: every collection syncs from a snapshot.
  auto share = users->DirectPayload(Device(kOwnUser, 0), "KEYSHARE1", server_->KeyShare().SerializeAsString(), 2);
  ASSERT_OK(share.error());
  ASSERT_OK(users->SendToClient(*share));
  ASSERT_TRUE(Eventually([&] { return Read(key_shares_) == 1; }, 30s));
  EXPECT_EQ(StoredVersion("regular_high"), 1u);
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 1u);
  EXPECT_EQ(StoredVersion("critical_block"), 1u);
  {
    std::lock_guard<std::mutex> lk(mu_);
    EXPECT_EQ(complete_, (std::vector<std::string>{"critical_block", "critical_unblock_low", "regular_high",
                                                   "regular", "regular_low"}));
    // A first full sync stores but does not announce.
    EXPECT_TRUE(mutes_.empty());
    EXPECT_EQ(contact_events_, 0);
  }
  auto contact = client->Store->Contacts->GetContact(ctx, types::ParseJID(kAni).value());
  ASSERT_OK(contact);
  EXPECT_EQ(contact->FullName, "Ani Rahma");
  auto ani = client->Store->ChatSettings->GetChatSettings(ctx, types::ParseJID(kAni).value());
  ASSERT_OK(ani);
  EXPECT_EQ(ani->MutedUntil, types::TimeFromUnixMilli(1900000000000));
  EXPECT_TRUE(client->Store->ChatSettings->GetChatSettings(ctx, types::ParseJID(kBudi).value())->Pinned);
  EXPECT_EQ(client->Store->PushName, "Toko Pulsa");

  // A change arrives: the notification fetches from version 1, the new
  // patch's mutations come from the media host, and the Mute event follows.
  const size_t requests_before = server_->Requests().size();
  auto unmute = Value(1700000000100);
  unmute.mutable_muteaction()->set_muted(false);
  wasim::AppStateService::PatchOptions external;
  external.external = true;
  server_->AddPatch("regular_high", {{false, {"mute", kAni}, unmute, {}, {}}}, external);
  Notify({"regular_high"});
  EXPECT_EQ(StoredVersion("regular_high"), 2u);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), requests_before + 1);
  EXPECT_EQ(requests.back().name, "regular_high");
  EXPECT_FALSE(requests.back().snapshot);
  EXPECT_EQ(requests.back().version, 1u);
  {
    std::lock_guard<std::mutex> lk(mu_);
    ASSERT_EQ(mutes_.size(), 1u);
    EXPECT_EQ(mutes_[0].JID.String(), kAni);
    EXPECT_FALSE(mutes_[0].Action->muted());
    EXPECT_FALSE(mutes_[0].FromFullSync);
  }
  EXPECT_EQ(client->Store->ChatSettings->GetChatSettings(ctx, types::ParseJID(kAni).value())->MutedUntil,
            types::Time{});

  // A patch with a bad MAC is refused; the collection stays at version 2
  // and the log names the collection and the version.
  wasim::AppStateService::PatchOptions bad;
  bad.badPatchMAC = true;
  auto pin = Value(1700000000200);
  pin.mutable_pinaction()->set_pinned(false);
  server_->AddPatch("regular_high", {{false, {"pin_v1", kBudi}, pin, {}, {}}}, bad);
  Notify({"regular_high"});
  EXPECT_EQ(StoredVersion("regular_high"), 2u);
  EXPECT_TRUE(client->Store->ChatSettings->GetChatSettings(ctx, types::ParseJID(kBudi).value())->Pinned);
  EXPECT_TRUE(logs->Contains("Failed to sync app state after notification: failed to decode app state "
                             "regular_high patches: failed to verify patch v3: mismatching patch MAC"));
  // No further key request for a key the store has.
  EXPECT_EQ(KeyRequests(), 1u);

  // A synced collection asked only if never synced: nothing is requested.
  const size_t before_only = server_->Requests().size();
  EXPECT_OK(client::FetchAppState(client.get(), ctx, "critical_block", false, /*only_if_not_synced=*/true));
  EXPECT_EQ(server_->Requests().size(), before_only);
  // The phone shares the key that was asked for again: all five
  // collections are fetched again, the synced ones from their versions.
  auto again = users->DirectPayload(Device(kOwnUser, 0), "KEYSHARE2", server_->KeyShare().SerializeAsString(), 2);
  ASSERT_OK(again.error());
  ASSERT_OK(users->SendToClient(*again));
  ASSERT_TRUE(Eventually([&] { return Read(key_shares_) == 2; }, 30s));
  const auto all = server_->Requests();
  ASSERT_EQ(all.size(), before_only + 5);
  EXPECT_EQ(all[before_only].name, "critical_block");
  EXPECT_FALSE(all[before_only].snapshot);
  EXPECT_EQ(all[before_only].version, 1u);
  EXPECT_EQ(StoredVersion("regular_high"), 2u);
}

}  // namespace
