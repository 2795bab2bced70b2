// The decoded session records the SQL store keeps in front of the table:
// after a write through any path (the library's own write, a raw record,
// deletions, the move to a hidden user id, a transaction that commits or
// rolls back, the removal of the device) a read answers what the table
// holds, decoded.
#include <gtest/gtest.h>

#include "store/signal_records.h"
#include "tests/expect_ok.h"
#include "tests/store/signal_helpers.h"
#include "tests/store/sql_fixture.h"

namespace store::sqlstore {
namespace {

using testing::TempDir;

const util::Context kCtx = util::Context::Background();

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = testing::OpenContainer(dir.File("wa.db"));
    d = testing::PairedDevice(*c, "62800:3@s.whatsapp.net");
    peer = testing::PairedDevice(*testing::OpenContainer(dir.File("peer.db")), "62811:2@s.whatsapp.net");
    auto pre = peer->PreKeys->GetOrGenPreKeys(kCtx, 1);
    ASSERT_TRUE(pre.ok());
    ASSERT_OK(store::testing::ProcessBundle(*d, addr, *peer, (*pre)[0]));
    // Two different valid records of the same session: before and after
    // one more message.
    older = d->LoadSessionSerialized(kCtx, addr).value();
    ASSERT_TRUE(store::testing::Encrypt(*d, addr, "x").ok());
    newer = d->LoadSessionSerialized(kCtx, addr).value();
    ASSERT_NE(older, newer);
  }

  // What the table holds for the address, decoded (empty when no row).
  Bytes Table(const types::ProtocolAddress& a) {
    auto raw = d->Sessions->GetSession(kCtx, a.String());
    EXPECT_TRUE(raw.ok());
    if (!raw.ok() || raw->empty()) return {};
    return sig::SessionRecordFromJSON({reinterpret_cast<const char*>(raw->data()), raw->size()}).value();
  }
  Bytes JSON(const Bytes& record) {
    auto j = sig::SessionRecordToJSON(record).value();
    return Bytes(j.begin(), j.end());
  }

  TempDir dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<Device> d, peer;
  types::ProtocolAddress addr{"62811", 2};
  Bytes older, newer;
};

TEST_F(SessionCacheTest, EveryWriterPathIsReadBackThroughTheCache) {
  struct Case {
    const char* name;
    std::function<void()> write;
    // The record the read must give afterwards (empty: no session).
    std::function<Bytes()> want;
  };
  std::vector<Case> cases{
      {"library write", [&] { ASSERT_OK(d->StoreSessionSerialized(kCtx, addr, older)); },
       [&] { return older; }},
      {"raw record", [&] { ASSERT_OK(d->Sessions->PutSession(kCtx, addr.String(), JSON(older))); },
       [&] { return older; }},
      {"delete", [&] { ASSERT_OK(d->Sessions->DeleteSession(kCtx, addr.String())); },
       [] { return Bytes{}; }},
      {"delete all of the user", [&] { ASSERT_OK(d->Sessions->DeleteAllSessions(kCtx, "62811")); },
       [] { return Bytes{}; }},
      {"moved to a hidden user id",
       [&] {
         ASSERT_OK(d->Sessions->MigratePNToLID(kCtx, types::ParseJID("62811@s.whatsapp.net").value(),
                                               types::ParseJID("99887@lid").value()));
       },
       [] { return Bytes{}; }},
      {"transaction commits",
       [&] {
         ASSERT_OK(d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) {
           if (util::Error err = d->StoreSessionSerialized(txn, addr, older); !err.ok()) return err;
           // The transaction reads its own write.
           EXPECT_EQ(d->LoadSessionSerialized(txn, addr).value(), older);
           return util::Error{};
         }));
       },
       [&] { return older; }},
      {"transaction rolls back",
       [&] {
         util::Error err = d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) {
           EXPECT_OK(d->StoreSessionSerialized(txn, addr, older));
           EXPECT_EQ(d->LoadSessionSerialized(txn, addr).value(), older);
           return util::Error::New("rolled back");
         });
         EXPECT_EQ(err.Message(), "rolled back");
       },
       [&] { return newer; }},
      {"raw record inside a transaction that rolls back",
       [&] {
         (void)d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) {
           EXPECT_OK(d->Sessions->PutSession(txn, addr.String(), JSON(older)));
           return util::Error::New("rolled back");
         });
       },
       [&] { return newer; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Cached: the newer record, written through the library's path.
    ASSERT_OK(d->StoreSessionSerialized(kCtx, addr, newer));
    auto cached = d->Sessions->CachedSessionRecord(kCtx, addr.String());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, newer);
    k.write();
    const Bytes want = k.want();
    EXPECT_EQ(Table(addr), want);
    auto read = d->LoadSessionSerialized(kCtx, addr);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(*read, want);
    EXPECT_EQ(d->ContainsSession(kCtx, addr).value(), !want.empty());
  }
}

// A read that raced with a write does not leave its older record behind:
// the record read before the write is offered after it and refused.
TEST_F(SessionCacheTest, RecordReadBeforeAWriteIsNotCached) {
  ASSERT_OK(d->Sessions->PutSession(kCtx, addr.String(), JSON(older)));  // not cached
  const uint64_t token = d->Sessions->SessionCacheToken();
  ASSERT_OK(d->StoreSessionSerialized(kCtx, addr, newer));
  d->Sessions->OfferSessionRecord(kCtx, addr.String(), token, older);
  EXPECT_EQ(d->LoadSessionSerialized(kCtx, addr).value(), newer);
}

// The device's rows go with it, and so do its decoded sessions.
TEST_F(SessionCacheTest, RemovedDeviceHasNoSessions) {
  ASSERT_OK(d->StoreSessionSerialized(kCtx, addr, newer));
  ASSERT_OK(c->DeleteDevice(kCtx, *d));
  EXPECT_FALSE(d->Sessions->CachedSessionRecord(kCtx, addr.String()).has_value());
}

}  // namespace
}  // namespace store::sqlstore
