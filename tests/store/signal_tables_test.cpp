// Identity keys, sessions, prekeys, sender keys and the PN → LID move.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/expect_ok.h"
#include "tests/store/sql_fixture.h"

namespace store::sqlstore {
namespace {

using testing::TempDir;

// Checks the per-device tables through the store interfaces a device carries, each test on a fresh
// file with one paired device. Rows are written, replaced, deleted and moved, then read back, also
// to see that users with similar numbers are left alone. Two tests run several threads on one
// container, and some use a raw connection for what the interfaces do not show, such as row
// counts, the journal mode or a row at the end of the id range.
const util::Context kCtx = util::Context::Background();

class SignalTablesTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are built in this order and destroyed in reverse: the file needs the directory, and
  // the device needs the container.
  std::shared_ptr<Container> c = testing::OpenContainer(dir.File("wa.db"));
  std::shared_ptr<Device> d = testing::PairedDevice(*c, "62800:3@s.whatsapp.net");
};

// Keeps the order of the keys, so the comparisons also check the order in which they are handed
// out.
std::vector<uint32_t> IDs(const std::vector<PreKey>& keys) {
  std::vector<uint32_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.KeyID);
  return out;
}

TEST_F(SignalTablesTest, PreKeysAreNumberedAndUploadedOnce) {
  auto first = d->PreKeys->GetOrGenPreKeys(kCtx, 5);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(IDs(*first), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // The public half is derived again from the private one to show that the two belong together.
  for (const auto& k : *first) EXPECT_EQ(NewKeyPairFromPrivateKey(k.Priv).Pub, k.Pub);
  // Asking again hands out the same not-yet-uploaded keys.
  EXPECT_EQ(d->PreKeys->GetOrGenPreKeys(kCtx, 5).value(), *first);

  // Covers the ids up to and including 2, so keys 1 and 2 count as uploaded.
  ASSERT_OK(d->PreKeys->MarkPreKeysAsUploaded(kCtx, 2));
  EXPECT_EQ(d->PreKeys->UploadedPreKeyCount(kCtx).value(), 2);
  auto next = d->PreKeys->GetOrGenPreKeys(kCtx, 5);
  ASSERT_TRUE(next.ok());
  // Keys 3, 4 and 5 are still waiting, so just two new ones are made to reach five.
  EXPECT_EQ(IDs(*next), (std::vector<uint32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(d->PreKeys->UploadedPreKeyCount(kCtx).value(), 2);  // 6 and 7 are stored as not uploaded

  auto stored = d->PreKeys->GetPreKey(kCtx, 6).value();
  ASSERT_TRUE(stored.has_value());
  // Index 3 of 3, 4, 5, 6, 7 is key 6.
  EXPECT_EQ(*stored, (*next)[3]);
  EXPECT_FALSE(d->PreKeys->GetPreKey(kCtx, 99).value().has_value());

  auto one = d->PreKeys->GenOnePreKey(kCtx);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->KeyID, 8u);
  // A key from GenOnePreKey is stored as uploaded at once: 2 + 1 = 3.
  EXPECT_EQ(d->PreKeys->UploadedPreKeyCount(kCtx).value(), 3);

  ASSERT_OK(d->PreKeys->RemovePreKey(kCtx, 1));
  EXPECT_FALSE(d->PreKeys->GetPreKey(kCtx, 1).value().has_value());
  // Key 1 was among the uploaded ones, so removing it brings 3 back to 2.
  EXPECT_EQ(d->PreKeys->UploadedPreKeyCount(kCtx).value(), 2);
  // Ids are never reused: the next one follows the highest.
  EXPECT_EQ(d->PreKeys->GenOnePreKey(kCtx)->KeyID, 9u);
}

TEST_F(SignalTablesTest, ConcurrentGenerationNeverSharesIDs) {
  // One slot per thread, made beforehand, so the threads fill separate vectors and need no lock
  // here.
  std::vector<std::vector<PreKey>> got(4);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) got[t].push_back(d->PreKeys->GenOnePreKey(kCtx).value());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> ids;
  for (const auto& g : got) {
    for (const auto& k : g) ids.insert(k.KeyID);
  }
  EXPECT_EQ(ids.size(), 20u);
  // Twenty different ids with 20 as the highest, counted from 1, leave no gap.
  EXPECT_EQ(*ids.rbegin(), 20u);
}

// Several tasks writing and reading at once, one of them inside decryption
// transactions: the busy timeout and WAL journal make them wait for each
// other instead of failing.
TEST_F(SignalTablesTest, ConcurrentWritersAndTransactionsAllSucceed) {
  // The threads count failures here and the total is checked after the joins, because an ASSERT
  // would leave just the lambda and not the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        // The thread number is part of the address, so no two threads write the same row and a
        // read must give back the thread's own value.
        std::string addr = std::to_string(t) + ":" + std::to_string(i);
        if (!d->Sessions->PutSession(kCtx, addr, {static_cast<uint8_t>(i)}).ok()) failures++;
        auto got = d->Sessions->GetSession(kCtx, addr);
        if (!got.ok() || *got != Bytes{static_cast<uint8_t>(i)}) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      util::Error err =
          d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
            // Both writes use txn instead of kCtx so that they run as part of the transaction.
            if (util::Error e = d->Sessions->PutSession(txn, "txn:" + std::to_string(i), {1});
                !e.ok())
              return e;
            return d->Identities->PutIdentity(txn, "txn:" + std::to_string(i), Key32{});
          });
      if (!err.ok()) failures++;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto conn = c->db().Acquire(kCtx);
  auto rows = (*conn)->Query("SELECT COUNT(*) FROM sorvix_sessions");
  ASSERT_TRUE(rows->Next());
  // Four threads with 40 sessions each and 20 from the transactions make 180 rows.
  EXPECT_EQ(rows->Int(0), 4 * 40 + 20);
  auto mode = (*conn)->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode->Next());
  EXPECT_EQ(mode->Text(0), "wal");
}

TEST_F(SignalTablesTest, PreKeyIDsStopBelowTwoToTheTwentyFour) {
  // Built directly over the fixture's container with the paired device's JID, so it works on the
  // same rows.
  SQLStore s(c, *d->ID);
  {
    // The block hands the connection back before the store asks for one.
    auto conn = c->db().Acquire(kCtx);
    ASSERT_OK((*conn)->Exec(
        "INSERT INTO sorvix_pre_keys (jid, key_id, key, uploaded) VALUES ($1, 16777215, $2, true)",
        {d->ID->String(), std::vector<uint8_t>(32, 1)}));
  }
  // The highest id is now 16777215, or 2^24 - 1, so the next would be 16777216, which the table's
  // CHECK refuses.
  auto pk = s.GenOnePreKey(kCtx);
  ASSERT_FALSE(pk.ok());
  EXPECT_NE(pk.error().Message().find("CHECK constraint failed"), std::string::npos) << pk.error().Message();
  // The inserted key is marked uploaded, so none is waiting and the batch has to make new ones,
  // starting at the same refused id.
  auto batch = s.GetOrGenPreKeys(kCtx, 2);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Message().rfind("failed to generate prekey: ", 0), 0u);
}

TEST_F(SignalTablesTest, IdentityTrustAndDeletion) {
  Key32 a{}, b{};
  a[0] = 1;
  b[0] = 2;
  // With no stored identity any key is trusted; once one is stored, the key must match it.
  EXPECT_TRUE(d->Identities->IsTrustedIdentity(kCtx, "62811:0", a).value());
  ASSERT_OK(d->Identities->PutIdentity(kCtx, "62811:0", a));
  ASSERT_OK(d->Identities->PutIdentity(kCtx, "62811:2", a));
  // Shares its leading digits with 62811, to catch a delete that matches on the bare number.
  ASSERT_OK(d->Identities->PutIdentity(kCtx, "628110:2", a));
  EXPECT_TRUE(d->Identities->IsTrustedIdentity(kCtx, "62811:0", a).value());
  EXPECT_FALSE(d->Identities->IsTrustedIdentity(kCtx, "62811:0", b).value());
  ASSERT_OK(d->Identities->DeleteIdentity(kCtx, "62811:0"));
  // Key b was refused a moment ago; with the row gone, the address trusts any key again.
  EXPECT_TRUE(d->Identities->IsTrustedIdentity(kCtx, "62811:0", b).value());
  ASSERT_OK(d->Identities->DeleteAllIdentities(kCtx, "62811"));
  EXPECT_TRUE(d->Identities->IsTrustedIdentity(kCtx, "62811:2", b).value());
  EXPECT_FALSE(d->Identities->IsTrustedIdentity(kCtx, "628110:2", b).value());  // another user
}

TEST_F(SignalTablesTest, SessionsAndSenderKeys) {
  // No row gives an ok result with empty bytes, not an error.
  EXPECT_TRUE(d->Sessions->GetSession(kCtx, "62811:0")->empty());
  EXPECT_FALSE(d->Sessions->HasSession(kCtx, "62811:0").value());
  ASSERT_OK(d->Sessions->PutSession(kCtx, "62811:0", {'a'}));
  // A second put for the same address replaces the first.
  ASSERT_OK(d->Sessions->PutSession(kCtx, "62811:0", {'b'}));
  ASSERT_OK(d->Sessions->PutSession(kCtx, "62811:4", {'c'}));
  EXPECT_EQ(d->Sessions->GetSession(kCtx, "62811:0").value(), Bytes{'b'});
  EXPECT_TRUE(d->Sessions->HasSession(kCtx, "62811:0").value());
  ASSERT_OK(d->Sessions->DeleteSession(kCtx, "62811:0"));
  EXPECT_FALSE(d->Sessions->HasSession(kCtx, "62811:0").value());
  // Takes the number without a device part and clears its sessions; 62811:4 is the one left.
  ASSERT_OK(d->Sessions->DeleteAllSessions(kCtx, "62811"));
  EXPECT_FALSE(d->Sessions->HasSession(kCtx, "62811:4").value());

  EXPECT_TRUE(d->SenderKeys->GetSenderKey(kCtx, "1@g.us", "62811:0")->empty());
  ASSERT_OK(d->SenderKeys->PutSenderKey(kCtx, "1@g.us", "62811:0", {'k', '1'}));
  ASSERT_OK(d->SenderKeys->PutSenderKey(kCtx, "1@g.us", "62811:0", {'k', '2'}));
  EXPECT_EQ(d->SenderKeys->GetSenderKey(kCtx, "1@g.us", "62811:0").value(), (Bytes{'k', '2'}));
  // The group is part of the key, so the same sender has nothing in another group.
  EXPECT_TRUE(d->SenderKeys->GetSenderKey(kCtx, "2@g.us", "62811:0")->empty());
}

TEST_F(SignalTablesTest, MigratePNToLIDMovesStateOnce) {
  types::JID pn = types::ParseJID("62811@s.whatsapp.net").value();
  types::JID lid = types::ParseJID("12345@lid").value();
  Key32 key{};
  key[0] = 9;
  ASSERT_OK(d->Sessions->PutSession(kCtx, "62811:0", {'s', '0'}));
  ASSERT_OK(d->Sessions->PutSession(kCtx, "62811:3", {'s', '3'}));
  ASSERT_OK(
      d->Sessions->PutSession(kCtx, "12345_1:3", {'o', 'l', 'd'}));  // overwritten by the move
  ASSERT_OK(d->Sessions->PutSession(kCtx, "628110:0", {'x'}));       // another user stays
  ASSERT_OK(d->Identities->PutIdentity(kCtx, "62811:3", key));
  ASSERT_OK(d->SenderKeys->PutSenderKey(kCtx, "1@g.us", "62811:3", {'g'}));

  ASSERT_OK(d->Sessions->MigratePNToLID(kCtx, pn, lid));
  // The user part becomes 12345_1 and the device number stays, so 62811:0 turns into 12345_1:0.
  EXPECT_EQ(d->Sessions->GetSession(kCtx, "12345_1:0").value(), (Bytes{'s', '0'}));
  EXPECT_EQ(d->Sessions->GetSession(kCtx, "12345_1:3").value(), (Bytes{'s', '3'}));
  EXPECT_FALSE(d->Sessions->HasSession(kCtx, "62811:0").value());
  EXPECT_FALSE(d->Sessions->HasSession(kCtx, "62811:3").value());
  EXPECT_TRUE(d->Sessions->HasSession(kCtx, "628110:0").value());
  Key32 other{};
  // This check proves that the identity row moved: with no row, the zero key would be trusted, and
  // so would the right key below.
  EXPECT_FALSE(d->Identities->IsTrustedIdentity(kCtx, "12345_1:3", other).value());
  EXPECT_TRUE(d->Identities->IsTrustedIdentity(kCtx, "12345_1:3", key).value());
  EXPECT_EQ(d->SenderKeys->GetSenderKey(kCtx, "1@g.us", "12345_1:3").value(), Bytes{'g'});
  EXPECT_TRUE(d->SenderKeys->GetSenderKey(kCtx, "1@g.us", "62811:3")->empty());

  // The same phone number is not moved a second time in this process.
  ASSERT_OK(d->Sessions->PutSession(kCtx, "62811:5", {'n'}));
  // Succeeds but moves nothing, so the new 62811:5 row stays where it is.
  ASSERT_OK(d->Sessions->MigratePNToLID(kCtx, pn, lid));
  EXPECT_TRUE(d->Sessions->HasSession(kCtx, "62811:5").value());
  EXPECT_FALSE(d->Sessions->HasSession(kCtx, "12345_1:5").value());
}

}  // namespace
}  // namespace store::sqlstore
