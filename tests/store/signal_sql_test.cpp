// Two parties with their own SQL stores run the Signal protocol through the
// device store: a session from a prekey bundle, messages both ways (also out
// of order), a restart of both stores, and group messages with sender keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/signal_context.h"
#include "store/signal_records.h"
#include "tests/expect_ok.h"
#include "tests/store/signal_helpers.h"
#include "tests/store/sql_fixture.h"
#include "util/crypto.h"

namespace store::sqlstore {
namespace {

using json = nlohmann::json;
using store::testing::Ciphertext;
using testing::TempDir;

// Runs two devices, with a database file apiece, through session setup, messaging, group messaging
// and the answers given when state is missing or broken. SetUp pairs and saves both devices, Send
// encrypts on one and decrypts on the other, and Restart closes both files and loads the devices
// again, so whatever a later step needs must have reached the database. The last test puts a hook
// in front of Bob's sessions and uses two flags to fix how a send and a decryption transaction
// overlap.
const util::Context kCtx = util::Context::Background();

// The file path and JID are enough to load the party again. Open replaces container and device,
// while the address is worked out once in SetUp and kept.
struct Party {
  std::string file;
  std::string jid;
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  types::ProtocolAddress address;

  // Looks the device up by JID instead of pairing anew, so its keys come from the file. Restart
  // checks the pointer afterwards.
  void Open() {
    container = testing::OpenContainer(file);
    device = container->GetDevice(kCtx, types::ParseJID(jid).value()).value();
  }
};

class SignalSQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice.file = dir.File("alice.db");
    alice.jid = "62811:2@s.whatsapp.net";
    bob.file = dir.File("bob.db");
    bob.jid = "62822:5@s.whatsapp.net";
    for (Party* p : {&alice, &bob}) {
      p->container = testing::OpenContainer(p->file);
      // Pairing also saves the device row, which GetDevice has to find after a restart.
      p->device = testing::PairedDevice(*p->container, p->jid);
      p->address = p->device->ID->SignalAddress();
    }
  }

  // Drops the device before closing its container, then opens the same file again. The ASSERT
  // macros leave by a plain return, so this helper has to return void.
  void Restart() {
    for (Party* p : {&alice, &bob}) {
      p->device.reset();
      ASSERT_OK(p->container->Close());
      p->Open();
      ASSERT_TRUE(p->device);
    }
  }

  // Checks one full trip: the ciphertext's type, then that the receiver gets the same text back.
  // Both sessions move forward, so calls must follow the order of the conversation. The
  // initiator's messages are kPreKey until it has read an answer, then kSignal.
  static void Send(Party& from, Party& to, const std::string& text, sig::MessageType expected_type) {
    auto ct = store::testing::Encrypt(*from.device, to.address, text);
    ASSERT_TRUE(ct.ok()) << ct.error().Message();
    EXPECT_EQ(ct->Type, expected_type);
    auto pt = store::testing::Decrypt(*to.device, from.address, *ct);
    ASSERT_TRUE(pt.ok()) << pt.error().Message();
    EXPECT_EQ(*pt, text);
  }

  // Reads the raw bytes and parses them here, bypassing the device's own loading code. The session
  // must exist: a missing one reads back as empty bytes, on which json::parse throws.
  json StoredSession(Party& owner, Party& peer) {
    auto raw = owner.device->Sessions->GetSession(kCtx, peer.address.String());
    EXPECT_TRUE(raw.ok());
    return json::parse(std::string(raw->begin(), raw->end()));
  }

  // Declared before the parties so that it is destroyed after them, when their containers have
  // been released.
  TempDir dir;
  Party alice, bob;
};

TEST_F(SignalSQLTest, SessionSurvivesRestartAndOutOfOrderDelivery) {
  auto prekeys = bob.device->PreKeys->GetOrGenPreKeys(kCtx, 1);
  ASSERT_TRUE(prekeys.ok());
  ASSERT_OK(bob.device->PreKeys->MarkPreKeysAsUploaded(kCtx, (*prekeys)[0].KeyID));
  // This gives Alice a session but leaves Bob without one, as the next two checks show. He builds
  // his from her first message.
  ASSERT_OK(store::testing::ProcessBundle(*alice.device, bob.address, *bob.device, (*prekeys)[0]));
  EXPECT_TRUE(alice.device->ContainsSession(kCtx, bob.address).value());
  EXPECT_FALSE(bob.device->ContainsSession(kCtx, alice.address).value());

  Send(alice, bob, "first", sig::MessageType::kPreKey);
  // The one-time prekey is used up once Bob decrypted the first message.
  EXPECT_FALSE(bob.device->PreKeys->GetPreKey(kCtx, (*prekeys)[0].KeyID).value().has_value());
  EXPECT_TRUE(bob.device->ContainsSession(kCtx, alice.address).value());
  // Bob's session came from a received message, so his answer is an ordinary one. Reading it ends
  // Alice's prekey messages too.
  Send(bob, alice, "answer", sig::MessageType::kSignal);
  Send(alice, bob, "second", sig::MessageType::kSignal);

  // Out of order: Bob sends three, Alice reads them 3, 1, 2.
  std::vector<Ciphertext> batch;
  // Encrypted one after the other with no message read in between, so the three take successive
  // keys of one sending chain.
  for (const char* t : {"m1", "m2", "m3"}) batch.push_back(store::testing::Encrypt(*bob.device, alice.address, t).value());
  EXPECT_EQ(store::testing::Decrypt(*alice.device, bob.address, batch[2]).value(), "m3");
  // Reading m3 first steps the chain past m1 and m2, so their message keys have to be kept: 3
  // sent, 1 read, 2 left.
  EXPECT_EQ(StoredSession(alice, bob)["SessionState"]["ReceiverChains"].back()["MessageKeys"].size(), 2u);

  // Placed between m3 and the late messages so that the two kept keys must come back from the
  // file.
  Restart();

  EXPECT_EQ(store::testing::Decrypt(*alice.device, bob.address, batch[0]).value(), "m1");
  EXPECT_EQ(store::testing::Decrypt(*alice.device, bob.address, batch[1]).value(), "m2");
  // A replay of an already read message is refused with the library's code.
  auto replay = store::testing::Decrypt(*alice.device, bob.address, batch[1]);
  // The key kept for m2 was removed when the message was read, so nothing is left to decrypt it
  // again.
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(sig::LibraryCode(replay.error()), SG_ERR_DUPLICATE_MESSAGE);
  // A change of direction brings a new ratchet key, so these rounds show that the reloaded
  // sessions can move on, not just finish old chains.
  for (int i = 0; i < 3; i++) {
    Send(alice, bob, "after restart " + std::to_string(i), sig::MessageType::kSignal);
    Send(bob, alice, "reply " + std::to_string(i), sig::MessageType::kSignal);
  }

  // The stored records are the JSON records, with Base64 byte strings.
  json rec = StoredSession(bob, alice);
  ASSERT_TRUE(rec["SessionState"].is_object());
  EXPECT_TRUE(rec["PreviousStates"].is_array());
  EXPECT_EQ(rec["SessionState"]["SessionVersion"], 3);
  auto root = util::Base64Decode(rec["SessionState"]["RootKey"].get<std::string>());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->size(), 32u);
  auto remote = util::Base64Decode(rec["SessionState"]["RemoteIdentityPublic"].get<std::string>());
  ASSERT_TRUE(remote.ok());
  // The library's serialized public key has a type byte in front, so the comparison with the 32
  // raw bytes starts one byte in.
  EXPECT_TRUE(std::equal(alice.device->IdentityKey.Pub.begin(), alice.device->IdentityKey.Pub.end(),
                         remote->begin() + 1));
  // Bob trusts Alice's identity as stored under her address.
  EXPECT_TRUE(bob.device->Identities->IsTrustedIdentity(kCtx, alice.address.String(), alice.device->IdentityKey.Pub).value());
  // A different key is refused because one is already stored for this address; with none stored it
  // would be accepted.
  EXPECT_FALSE(bob.device->Identities->IsTrustedIdentity(kCtx, alice.address.String(), bob.device->IdentityKey.Pub).value());
}

TEST_F(SignalSQLTest, GroupMessagesWithSenderKeysSurviveRestart) {
  // Sender keys belong to a group and a sender together, so both devices use the name with Alice's
  // address.
  store::testing::GroupName g{"120363000000@g.us", alice.address};
  auto dist = store::testing::GroupCreate(*alice.device, g);
  ASSERT_TRUE(dist.ok()) << dist.error().Message();
  // Bob can read the group's messages from Alice once he has processed her distribution message.
  ASSERT_OK(store::testing::GroupProcess(*bob.device, g, *dist));
  auto m1 = store::testing::GroupEncrypt(*alice.device, g, "group one");
  auto m2 = store::testing::GroupEncrypt(*alice.device, g, "group two");
  ASSERT_TRUE(m1.ok() && m2.ok());
  // Skipping ahead to the second message makes Bob keep the key of the first, which is read after
  // the restart.
  EXPECT_EQ(store::testing::GroupDecrypt(*bob.device, g, *m2).value(), "group two");

  Restart();

  EXPECT_EQ(store::testing::GroupDecrypt(*bob.device, g, *m1).value(), "group one");
  for (int i = 0; i < 3; i++) {
    auto m = store::testing::GroupEncrypt(*alice.device, g, "later " + std::to_string(i));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(store::testing::GroupDecrypt(*bob.device, g, *m).value(), "later " + std::to_string(i));
  }
  auto raw = bob.device->SenderKeys->GetSenderKey(kCtx, g.group, alice.address.String());
  ASSERT_TRUE(raw.ok());
  json rec = json::parse(std::string(raw->begin(), raw->end()));
  const json& st = rec["SenderKeyStates"][0];
  // The counter stands at the next message: two before the restart and three after it used
  // iterations 0 to 4, which leaves 5.
  EXPECT_EQ(st["SenderChainKey"]["Iteration"], 5);
  // The key kept for the skipped first message was dropped once that message was read.
  EXPECT_TRUE(st["Keys"].empty());
  // Bob just receives on this sender key, so his record holds Alice's public signing key and no
  // private one.
  EXPECT_TRUE(st["SigningKeyPrivate"].is_null());
  // A type byte and 32 key bytes make 33.
  EXPECT_EQ(util::Base64Decode(st["SigningKeyPublic"].get<std::string>())->size(), 33u);
}

TEST_F(SignalSQLTest, AdapterAnswersForMissingState) {
  // A peer never seen: an empty session record and no stored session.
  auto rec = alice.device->LoadSession(kCtx, bob.address);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(session_record_is_fresh(rec->get()));
  EXPECT_FALSE(alice.device->ContainsSession(kCtx, bob.address).value());
  auto sk = alice.device->LoadSenderKey(kCtx, {"1@g.us", bob.address});
  ASSERT_TRUE(sk.ok());
  EXPECT_TRUE(sender_key_record_is_empty(sk->get()));
  // Only the device's own signed prekey id is known.
  EXPECT_TRUE(alice.device->LoadSignedPreKey(alice.device->SignedPreKey.KeyID));
  EXPECT_FALSE(alice.device->LoadSignedPreKey(alice.device->SignedPreKey.KeyID + 1));
  auto pk = alice.device->LoadPreKey(kCtx, 77);
  // An unknown prekey id gives an ok result holding null, so a caller has to test both.
  ASSERT_TRUE(pk.ok());
  EXPECT_FALSE(*pk);

  // A stored record that is not valid JSON gives the adapter's error.
  ASSERT_OK(alice.device->Sessions->PutSession(kCtx, bob.address.String(), {'{'}));
  auto bad = alice.device->LoadSession(kCtx, bob.address);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches at the start alone; the text after the last colon comes from the
  // parser and is not compared.
  EXPECT_EQ(bad.error().Message().rfind("failed to deserialize session with 62822:5: ", 0), 0u) << bad.error().Message();
  auto enc = store::testing::Encrypt(*alice.device, bob.address, "x");
  ASSERT_FALSE(enc.ok());
  // Encrypt meets the same broken record inside the library, and the adapter's text has to come
  // through that call with an outer prefix added.
  EXPECT_EQ(enc.error().Message().rfind("failed to encrypt message: failed to deserialize session with 62822:5: ", 0), 0u)
      << enc.error().Message();
  EXPECT_NE(sig::LibraryCode(enc.error()), 0);

  // A store failure is wrapped with the adapter's text.
  ASSERT_OK(alice.container->Close());
  // The device is still held after its container is closed, so the call gets as far as the
  // database and fails there.
  auto closed = alice.device->ContainsSession(kCtx, bob.address);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "failed to check if store has session for 62822:5: sql: database is closed");
  EXPECT_EQ(alice.device->RemovePreKey(kCtx, 4).Message(), "failed to remove prekey 4: sql: database is closed");
}

// Bob's sessions, with a hook that runs when the library loads one.
class HookedSessions : public SessionStore {
 public:
  // Shares ownership of the wrapped store, which stays alive after the device's own pointer is
  // replaced by this object.
  explicit HookedSessions(std::shared_ptr<SessionStore> inner) : inner_(std::move(inner)) {}
  util::Error DeleteAllSessions(const Ctx& ctx, std::string_view phone) override {
    return inner_->DeleteAllSessions(ctx, phone);
  }
  util::Error DeleteSession(const Ctx& ctx, std::string_view address) override {
    return inner_->DeleteSession(ctx, address);
  }
  util::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) override {
    // The hook is taken out before it runs, so a later load, such as the decryption's own, finds
    // none and goes straight through. It runs ahead of the inner call, so the sender stops before
    // it reads the session.
    if (auto hook = std::exchange(onLoad, nullptr)) hook();
    return inner_->GetSession(ctx, address);
  }
  util::Result<bool> HasSession(const Ctx& ctx, std::string_view address) override {
    return inner_->HasSession(ctx, address);
  }
  util::Error MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) override {
    return inner_->MigratePNToLID(ctx, pn, lid);
  }
  util::Error PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) override {
    return inner_->PutSession(ctx, address, session);
  }
  std::function<void()> onLoad;  // runs once, on the next load

 private:
  std::shared_ptr<SessionStore> inner_;
};

// A send encrypts (holding the library's lock, about to write its session)
// while a decryption transaction starts on the same database. Both take the
// library's lock before the write lock, so neither waits for the other's
// database lock and both succeed; in the other order the send met "database
// is locked" after the busy timeout.
TEST_F(SignalSQLTest, DecryptionTransactionAndSendTakeTheLocksInOneOrder) {
  auto prekeys = bob.device->PreKeys->GetOrGenPreKeys(kCtx, 1);
  ASSERT_TRUE(prekeys.ok());
  ASSERT_OK(store::testing::ProcessBundle(*alice.device, bob.address, *bob.device, (*prekeys)[0]));
  Send(alice, bob, "first", sig::MessageType::kPreKey);
  // With the answer read, both sides are past the prekey stage and the messages of the race are
  // ordinary ones.
  Send(bob, alice, "answer", sig::MessageType::kSignal);
  // Made before the sender thread starts, so Alice takes no part in the race.
  auto incoming = store::testing::Encrypt(*alice.device, bob.address, "incoming");
  ASSERT_TRUE(incoming.ok());

  // Bob's store again, with a short busy timeout so a lock wait fails fast.
  bob.device.reset();
  ASSERT_OK(bob.container->Close());
  auto opts = sqlite::ParseDSN(testing::DSN(bob.file));
  ASSERT_TRUE(opts.ok());
  opts->busy_timeout_ms = 500;
  auto db = sqlite::DB::Open(*opts);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // NewWithDB takes the database as opened here, with the short timeout, and Upgrade is then
  // called by hand.
  bob.container = Container::NewWithDB(*db, "sqlite3");
  ASSERT_OK(bob.container->Upgrade(kCtx));
  bob.device = bob.container->GetDevice(kCtx, types::ParseJID(bob.jid).value()).value();
  ASSERT_TRUE(bob.device);
  auto hooked = std::make_shared<HookedSessions>(bob.device->Sessions);
  // Put in place before the sender thread starts, so the send and the decryption both load
  // sessions through the wrapper.
  bob.device->Sessions = hooked;

  std::mutex mu;
  std::condition_variable cv;
  bool send_in_library = false, decrypt_waits = false;
  // Gives false after ten seconds, so a signal that does not come fails a check instead of hanging
  // the test. The predicate covers a flag set before the wait began.
  auto wait_for = [&](bool& flag) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return flag; });
  };
  auto set = [&](bool& flag) {
    {
      // The flag changes under the mutex the waiter checks it with, so the wakeup cannot fall
      // between its check and its sleep.
      std::lock_guard<std::mutex> lk(mu);
      flag = true;
    }
    cv.notify_all();
  };
  // Called when a thread has to wait for the library's lock. It refers to locals of this test, so
  // it is cleared once the sender has been joined.
  sig::SetLibraryLockWaitHook([&] { set(decrypt_waits); });
  // Runs on the sender thread inside Encrypt, with the library's lock held. It reports that and
  // stays until the decryption is seen waiting for the lock, so the overlap does not depend on
  // timing.
  hooked->onLoad = [&] {
    set(send_in_library);
    EXPECT_TRUE(wait_for(decrypt_waits)) << "the decryption never waited for the library";
  };
  // Starts as an error so that a send that did not run cannot pass for a success.
  util::Result<Ciphertext> sent = util::Error::New("not run");
  std::thread sender([&] { sent = store::testing::Encrypt(*bob.device, alice.address, "outgoing"); });
  // The transaction must start after the sender is inside the library; started earlier, it could
  // take the lock first and the overlap would be lost.
  ASSERT_TRUE(wait_for(send_in_library));
  std::string read;
  util::Error decrypted =
      bob.device->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
        // The decryption gets the transaction's context, so the new session state and the event
        // buffered below belong to one transaction.
        auto plain = sig::Decrypt(txn, *bob.device, alice.address, *incoming);
        if (!plain.ok()) return plain.error();
        read.assign(plain->begin(), plain->end());
        return bob.device->EventBuffer->PutBufferedEvent(txn, store::Hash32{1}, *plain,
                                                         std::chrono::system_clock::now());
      });
  // Joined before sent is read, since the other thread writes it.
  sender.join();
  sig::SetLibraryLockWaitHook(nullptr);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  ASSERT_OK(decrypted) << decrypted.Message();
  EXPECT_EQ(read, "incoming");
  // Shows that the ciphertext came from a session state Alice can follow, beyond the send merely
  // returning without an error.
  EXPECT_EQ(store::testing::Decrypt(*alice.device, bob.address, *sent).value(), "outgoing");
}

}  // namespace
}  // namespace store::sqlstore
