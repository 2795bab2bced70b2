// History sync from the simulated phone: chunks are downloaded from the
// media host, inflated within a bound and decoded; push names and message
// secrets are stored and each chunk becomes a HistorySync event. A zlib
// bomb, a truncated stream or a broken blob is dropped and the loop goes on
// with the next chunk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/client/client_test_support.h"
#include "tools/wasim/history_upload.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/users.h"
#include "types/events/history.h"
#include "util/format.h"

namespace {

using namespace clienttest;
namespace fs = std::filesystem;
namespace hs = WAWebProtobufsHistorySync;

// Runs the client's history sync loop from notice to store, with small in-memory stores standing
// in for the contact and message secret tables. HistoryFixture puts Names and Secrets into the
// client before login, together with a hook that counts finished notices and an event handler that
// keeps the decoded chunks. A test uploads blobs to the media host, announces them with
// PhoneSends, waits for Handled to reach the number of notices sent, then compares stores, chunks
// and log lines. The client may write while the test polls, so each store and the fixture guard
// their data with their own mutex.
constexpr const char* kOwnUser = "6281234567890";

// A contact store that remembers push names and nothing else. Reads answer with empty contacts and
// the other writes succeed without effect, so the map holds just what came in through PutPushName.
class Names : public store::ContactStore {
 public:
  util::Result<std::map<types::JID, store::ContactInfo>> GetAllContacts(const store::Ctx&) override {
    return std::map<types::JID, store::ContactInfo>{};
  }
  util::Result<store::ContactInfo> GetContact(const store::Ctx&, const types::JID&) override {
    return store::ContactInfo{};
  }
  util::Error PutAllContactNames(const store::Ctx&, const std::vector<store::ContactEntry>&) override {
    return {};
  }
  util::Result<store::NameChange> PutBusinessName(const store::Ctx&, const types::JID&,
                                                  std::string_view) override {
    return store::NameChange{};
  }
  util::Error PutContactName(const store::Ctx&, const types::JID&, std::string_view,
                             std::string_view) override {
    return {};
  }
  util::Result<store::NameChange> PutPushName(const store::Ctx&, const types::JID& jid,
                                              std::string_view name) override {
    std::lock_guard<std::mutex> lk(mu);
    std::string& cur = names[jid.String()];
    // Must be built before the assignment below: cur is a reference into the map, so afterwards
    // the comparison would find no difference. An unknown JID starts as an empty string, so a
    // first "Ani" counts as a change and a second one does not.
    store::NameChange change{cur != name, cur};
    cur = std::string(name);
    return change;
  }
  // Copies under the lock, so a test can compare the result while the client may still be writing.
  std::map<std::string, std::string> Snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return names;
  }
  std::mutex mu;
  std::map<std::string, std::string> names;
};

class Secrets : public store::MsgSecretStore {
 public:
  util::Result<store::Bytes> GetMessageSecret(const store::Ctx&, const types::JID&, const types::JID&,
                                              std::string_view) override {
    return store::Bytes{};
  }
  // Single writes are dropped, so a secret stored this way would not show up in Snapshot; the test
  // sees batch writes alone.
  util::Error PutMessageSecret(const store::Ctx&, const types::JID&, const types::JID&,
                               std::string_view, const store::Bytes&) override {
    return {};
  }
  util::Error PutMessageSecrets(const store::Ctx&,
                                const std::vector<store::MessageSecretInsert>& inserts) override {
    std::lock_guard<std::mutex> lk(mu);
    // Keeps the message ID and not the secret itself. Repeated IDs are kept too, so a size of 1
    // also shows that the ID was written once.
    for (const auto& i : inserts) stored.push_back(i.ID);
    return {};
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return stored;
  }
  std::mutex mu;
  std::vector<std::string> stored;
};

class HistoryFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("quelba-history-" + util::HexEncode(util::crypto::RandomBytes(6)));
    // create_directory returns false for a directory that already exists, so a clash of the random
    // suffix fails here instead of mixing the files of two runs.
    ASSERT_TRUE(fs::create_directory(dir_));
    auto cert = wasim::WriteTestCertificate(dir_);
    ASSERT_OK(cert.error());
    auto h = wasim::MediaHost::Start(cert->first, cert->second);
    ASSERT_OK(h.error());
    host_ = std::move(h).value();
    users = std::make_unique<wasim::Users>(*service);
    users->AddUser(kOwnUser, {0});
    users->SetFallback([this](const binary::Node& iq) {
      if (Attr(iq, "xmlns") != "w:m") return wasim::IQAction::Default();
      return wasim::IQAction::Answer(wasim::MediaConnAnswer({host_->Hostname()}));
    });
    client = MakeClient();
    transport::WSDialer dialer;
    // The media host presents the certificate written above, so the client's dialer has to accept
    // it as an authority before the first download.
    dialer.ExtraCAFile = cert->first.string();
    client->SetWSDialer(dialer);
    client->Store->Contacts = names_;
    client->Store->MsgSecrets = secrets_;
    // 1 << 20 is 1048576 bytes, the number the log line about the oversized chunk must name.
    client->historyState.maxHistorySize = 1 << 20;
    // Counts dropped chunks as well as good ones, which lets a test wait for bad notices that
    // produce no event.
    client->historyState.afterNotification = [this](const WAWebProtobufsE2E::HistorySyncNotification&) {
      std::lock_guard<std::mutex> lk(mu_);
      ++handled_;
    };
    client->AddEventHandler([this](const events::Event& e) {
      if (auto* h = events::As<events::HistorySync>(e)) {
        std::lock_guard<std::mutex> lk(mu_);
        chunks_.push_back(h->Data);
      }
    });
    ConnectAndLogin();
    ASSERT_TRUE(Eventually([&] { return service->KeysOf(client->Store->GetJID()).has_value(); }));
  }
  // Resetting an empty pointer does nothing, so TearDown may reset users again after this.
  void StopUsers() override { users.reset(); }
  // The client goes first because its hooks capture this fixture and its downloads need the host.
  // users was built on *service and so is released before the base class tears down. The
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    client.reset();
    users.reset();
    host_.reset();
    ClientFixture::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends the notice from the account's own number. A failed ASSERT in here leaves this helper and
  // not the calling test, which then goes on and times out waiting for Handled.
  void PhoneSends(const std::string& id, const WAWebProtobufsE2E::HistorySyncNotification& n) {
    auto msg = wasim::HistoryNoticeMessage(*users, types::NewJID(kOwnUser, types::kDefaultUserServer), id, n);
    ASSERT_OK(msg.error());
    ASSERT_OK(users->SendToClient(*msg));
  }
  int Handled() {
    std::lock_guard<std::mutex> lk(mu_);
    return handled_;
  }

  fs::path dir_;
  std::unique_ptr<wasim::MediaHost> host_;
  std::unique_ptr<wasim::Users> users;
  std::shared_ptr<Names> names_ = std::make_shared<Names>();
  std::shared_ptr<Secrets> secrets_ = std::make_shared<Secrets>();
  // Guards handled_ and chunks_, which the client's callbacks write.
  std::mutex mu_;
  int handled_ = 0;
  std::vector<std::shared_ptr<const hs::HistorySync>> chunks_;
};

TEST_F(HistoryFixture, ChunksAreStoredAndReportedAndBadOnesDropped) {
  // A bomb: 64 MiB of zeros compresses to some 64 KiB, far beyond the bound
  // of 1 MiB once inflated.
  const std::string bomb = wasim::ZlibCompress(std::string(64u << 20, '\0'));
  // The compressed bomb must itself stay under the bound, so that the inflated size is what trips
  // the limit.
  ASSERT_LT(bomb.size(), 1u << 20);
  hs::HistorySync names_chunk;
  names_chunk.set_synctype(hs::HistorySync::PUSH_NAME);
  names_chunk.set_chunkorder(1);
  auto add_name = [&](const std::string& id, const std::string& name) {
    auto* p = names_chunk.add_pushnames();
    p->set_id(id);
    p->set_pushname(name);
  };
  add_name("6281111111111@s.whatsapp.net", "Ani");
  // Of the four names two must not reach the store: this "-" and the next one, whose ID has too
  // many dots to parse. The good name after them shows that the rest of the chunk is still
  // handled.
  add_name("6282222222222@s.whatsapp.net", "-");
  add_name("62.8.1@s.whatsapp.net", "Broken");
  add_name("6283333333333@s.whatsapp.net", "Budi");
  const std::string good = wasim::ZlibCompress(names_chunk.SerializeAsString());
  // A zlib stream ends in a 4-byte checksum, so cutting 6 bytes also takes the last 2 bytes of
  // compressed data. The header stays valid, and the fault shows up while reading rather than on
  // opening.
  const std::string truncated = good.substr(0, good.size() - 6);

  hs::HistorySync bootstrap;
  bootstrap.set_synctype(hs::HistorySync::INITIAL_BOOTSTRAP);
  bootstrap.set_chunkorder(2);
  auto* conv = bootstrap.add_conversations();
  conv->set_id("6281111111111@s.whatsapp.net");
  auto* web = conv->add_messages()->mutable_message();
  web->mutable_key()->set_remotejid("6281111111111@s.whatsapp.net");
  web->mutable_key()->set_id("SECRETMSG1");
  web->mutable_key()->set_fromme(false);
  web->set_messagesecret(std::string(32, '\x07'));

  // The three bad blobs go first, so the events for HS4 and HS5 prove that the loop outlived them.
  PhoneSends("HS1", wasim::UploadHistoryBlob(*host_, bomb, hs::HistorySync::RECENT, 0));
  PhoneSends("HS2", wasim::UploadHistoryBlob(*host_, truncated, hs::HistorySync::PUSH_NAME, 1));
  PhoneSends("HS3", wasim::UploadHistoryBlob(*host_, "not zlib at all", hs::HistorySync::FULL, 3));
  PhoneSends("HS4", wasim::UploadHistory(*host_, names_chunk));
  PhoneSends("HS5", wasim::UploadHistory(*host_, bootstrap));
  ASSERT_TRUE(Eventually([&] { return Handled() == 5; }, 30s)) << Handled();
  // The stores are polled on their own, so the test does not assume that their writes are done
  // once the fifth notice is counted.
  ASSERT_TRUE(Eventually([&] { return secrets_->Snapshot().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return names_->Snapshot().size() == 2; }));

  {
    // The block gives mu_ back before the receipt waits below, during which a client callback may
    // need it.
    std::lock_guard<std::mutex> lk(mu_);
    ASSERT_EQ(chunks_.size(), 2u);
    EXPECT_EQ(chunks_[0]->synctype(), hs::HistorySync::PUSH_NAME);
    // The event carries the chunk as decoded, with all four names, although two of them are
    // stored.
    EXPECT_EQ(chunks_[0]->pushnames_size(), 4);
    EXPECT_EQ(chunks_[1]->synctype(), hs::HistorySync::INITIAL_BOOTSTRAP);
    EXPECT_EQ(chunks_[1]->conversations_size(), 1);
  }
  EXPECT_EQ(names_->Snapshot(), (std::map<std::string, std::string>{
                                    {"6281111111111@s.whatsapp.net", "Ani"},
                                    {"6283333333333@s.whatsapp.net", "Budi"}}));
  EXPECT_EQ(secrets_->Snapshot(), std::vector<std::string>{"SECRETMSG1"});
  EXPECT_TRUE(logs->Contains("Failed to decompress history sync data: history sync data inflates to more than 1048576 bytes"));
  EXPECT_TRUE(logs->Contains("Failed to decompress history sync data: unexpected EOF"));
  EXPECT_TRUE(logs->Contains("Failed to create zlib reader for history sync data: zlib: invalid header"));
  EXPECT_TRUE(logs->Contains("Updating contact store with 4 push names from history sync"));
  EXPECT_TRUE(logs->Contains("Failed to parse user ID '62.8.1@s.whatsapp.net' in push name history sync: unexpected number of dots in JID"));
  // Every notice was confirmed to the phone.
  for (const char* id : {"HS1", "HS2", "HS3", "HS4", "HS5"}) {
    EXPECT_TRUE(service->WaitForNode(
        [&](const binary::Node& n) {
          return n.Tag == "receipt" && Attr(n, "id") == id && Attr(n, "type") == "hist_sync";
        },
        10s))
        << id;
  }
}

TEST_F(HistoryFixture, FailedDownloadDropsTheChunkAndTheLoopGoesOn) {
  hs::HistorySync chunk;
  chunk.set_synctype(hs::HistorySync::RECENT);
  chunk.set_chunkorder(9);
  auto gone = wasim::UploadHistory(*host_, chunk);
  // Only the path is changed, to one the host does not serve; the keys and hashes stay right, so
  // the download is the step that fails.
  gone.set_directpath("/v/missing?ccb=1");
  PhoneSends("HG1", gone);
  PhoneSends("HG2", wasim::UploadHistory(*host_, chunk));
  ASSERT_TRUE(Eventually([&] { return Handled() == 2; }, 30s));
  std::lock_guard<std::mutex> lk(mu_);
  // Both notices describe the same chunk, so the count of one is what shows that HG1 was dropped.
  ASSERT_EQ(chunks_.size(), 1u);
  EXPECT_EQ(chunks_[0]->chunkorder(), 9u);
  EXPECT_TRUE(logs->Contains("Failed to download history sync data: download failed with status code 404"));
}

}  // namespace
