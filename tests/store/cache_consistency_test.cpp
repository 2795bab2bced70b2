// The hidden-user-id map and contact caches against the table when writes
// run inside transactions and beside them: the caches never keep an answer
// the table no longer has, a transaction reads its own writes, no cache lock
// is held while waiting for the database, and an empty JID is stored as NULL.
//
// Races are forced with the database's busy hook: a task that starts waiting
// for the write lock tells the test, which then lets the transaction holding
// that lock go on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "store/sqlstore/lid_map.h"
#include "tests/expect_ok.h"
#include "tests/store/sql_fixture.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

using testing::TempDir;

const util::Context kCtx = util::Context::Background();

types::JID J(const char* s) { return types::ParseJID(s).value(); }

// A one-shot signal between two threads.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
  }
  // Waits at most 10 s; false when it was not opened by then.
  bool Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class CacheConsistencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = sqlite::ParseDSN(testing::DSN(dir.File("wa.db")));
    ASSERT_TRUE(opts.ok());
    // Long enough for the transaction to finish once released, short enough
    // that a deadlock resolved by the timeout fails quickly.
    opts->busy_timeout_ms = 2000;
    opts->on_busy = [this] { busy.Open(); };
    auto db = sqlite::DB::Open(*opts);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    c = Container::NewWithDB(*db, "sqlite3");
    ASSERT_OK(c->Upgrade(kCtx));
    d = testing::PairedDevice(*c, "62800:3@s.whatsapp.net");
  }

  std::string TableLID(const std::string& pn) {
    auto conn = c->db().Acquire(kCtx);
    auto rows = (*conn)->Query("SELECT lid FROM sorvix_lid_map WHERE pn=$1", {pn});
    return rows.ok() && rows->Next() ? rows->Text(0) : "";
  }
  int64_t Count(const std::string& sql) {
    auto conn = c->db().Acquire(kCtx);
    auto rows = (*conn)->Query(sql);
    EXPECT_TRUE(rows.ok() && rows->Next());
    return rows->Int(0);
  }

  // Runs a decryption transaction on this thread: `first` inside it, then
  // `beside` starts on another thread, and once that one waits for the
  // write lock, `then` inside the transaction, which then commits.
  void RaceBesideTransaction(const std::function<void(const util::Context&)>& first,
                             const std::function<util::Error()>& beside,
                             const std::function<void(const util::Context&)>& then,
                             util::Error* beside_err) {
    Latch begun;
    busy.Reset();
    std::thread other([&] {
      ASSERT_TRUE(begun.Wait());
      *beside_err = beside();
    });
    util::Error err =
        d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
          first(txn);
          begun.Open();
          EXPECT_TRUE(busy.Wait()) << "the other task never waited for the write lock";
          then(txn);
          return {};
        });
    other.join();
    EXPECT_OK(err) << err.Message();
  }

  TempDir dir;
  Latch busy;
  std::shared_ptr<Container> c;
  std::shared_ptr<Device> d;
};

// A transaction's pair commits first, a plain write of a newer pair commits
// right after; in either order of reaching the caches, they end up with the
// table's pair, and writing the older pair again is stored.
TEST_F(CacheConsistencyTest, LIDCacheFollowsTheLastCommittedPair) {
  for (bool plain_first : {false, true}) {
    SCOPED_TRACE(plain_first ? "the plain write reaches the caches first"
                             : "the transaction's write reaches the caches first");
    const std::string pn = plain_first ? "6291" : "6290";
    const types::JID pn_jid = types::NewJID(pn, types::kDefaultUserServer);
    const types::JID older = types::NewJID(plain_first ? "113" : "111", types::kHiddenUserServer);
    const types::JID newer = types::NewJID(plain_first ? "224" : "222", types::kHiddenUserServer);
    Latch plain_done;
    util::Error beside_err;
    RaceBesideTransaction(
        [&](const util::Context& txn) {
          // Runs before the pair below reaches the caches.
          if (plain_first) c->db().OnCommit(txn, [&] { EXPECT_TRUE(plain_done.Wait()); });
          ASSERT_OK(d->LIDs->PutLIDMapping(txn, older, pn_jid));
        },
        [&] {
          util::Error err = d->LIDs->PutLIDMapping(kCtx, newer, pn_jid);
          plain_done.Open();
          return err;
        },
        [](const util::Context&) {}, &beside_err);
    ASSERT_OK(beside_err) << beside_err.Message();
    EXPECT_EQ(TableLID(pn), newer.User);
    EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, pn_jid).value(), newer);
    EXPECT_TRUE(d->LIDs->GetPNForLID(kCtx, older)->IsEmpty());

    ASSERT_OK(d->LIDs->PutLIDMapping(kCtx, older, pn_jid));
    EXPECT_EQ(TableLID(pn), older.User);
    EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, pn_jid).value(), older);
  }
}

// A lookup that read the table just before a write committed does not
// cache its (now old) answer.
TEST_F(CacheConsistencyTest, LookupDoesNotCacheWhatAWriteReplacedMeanwhile) {
  ASSERT_OK(d->LIDs->PutLIDMapping(kCtx, J("111@lid"), J("6290@s.whatsapp.net")));
  CachedLIDMap fresh(std::shared_ptr<sqlite::DB>(&c->db(), [](sqlite::DB*) {}), nullptr);
  bool once = true;
  fresh.beforeCaching = [&] {
    if (!std::exchange(once, false)) return;
    EXPECT_OK(fresh.PutLIDMapping(kCtx, J("222@lid"), J("6290@s.whatsapp.net")));
  };
  EXPECT_EQ(fresh.GetLIDForPN(kCtx, J("6290@s.whatsapp.net")).value(), J("111@lid"));
  EXPECT_EQ(fresh.GetLIDForPN(kCtx, J("6290@s.whatsapp.net")).value(), J("222@lid"));
  EXPECT_TRUE(fresh.GetPNForLID(kCtx, J("111@lid"))->IsEmpty());

  auto contacts = std::dynamic_pointer_cast<SQLStore>(d->Contacts);
  ASSERT_NE(contacts, nullptr);
  types::JID who = J("62811@s.whatsapp.net");
  ASSERT_TRUE(contacts->PutPushName(kCtx, who, "Old").ok());
  // A fresh store of the same device starts with an empty cache.
  SQLStore other(c, *d->ID);
  once = true;
  other.beforeCachingContact = [&] {
    if (!std::exchange(once, false)) return;
    EXPECT_TRUE(other.PutPushName(kCtx, who, "New")->Changed);
  };
  EXPECT_EQ(other.GetContact(kCtx, who)->PushName, "Old");
  EXPECT_EQ(other.GetContact(kCtx, who)->PushName, "New");
}

// A replaced pair whose other half was cached alone: the cache forgets it.
TEST_F(CacheConsistencyTest, LIDWriteForgetsThePairsItReplaced) {
  ASSERT_OK(d->LIDs->PutLIDMapping(kCtx, J("111@lid"), J("6290@s.whatsapp.net")));
  // Only the reverse direction of the old pair is cached in a fresh map.
  CachedLIDMap fresh(std::shared_ptr<sqlite::DB>(&c->db(), [](sqlite::DB*) {}), nullptr);
  EXPECT_EQ(fresh.GetPNForLID(kCtx, J("111@lid")).value(), J("6290@s.whatsapp.net"));
  ASSERT_OK(fresh.PutLIDMapping(kCtx, J("222@lid"), J("6290@s.whatsapp.net")));
  EXPECT_TRUE(fresh.GetPNForLID(kCtx, J("111@lid"))->IsEmpty());
  // A hidden user id moved to another number: the old number is unmapped.
  EXPECT_EQ(fresh.GetLIDForPN(kCtx, J("6290@s.whatsapp.net")).value(), J("222@lid"));
  ASSERT_OK(fresh.PutLIDMapping(kCtx, J("222@lid"), J("6291@s.whatsapp.net")));
  EXPECT_TRUE(fresh.GetLIDForPN(kCtx, J("6290@s.whatsapp.net"))->IsEmpty());
  EXPECT_EQ(fresh.GetPNForLID(kCtx, J("222@lid")).value(), J("6291@s.whatsapp.net"));
}

// Inside a transaction that replaced a mapping, reads and writes see the
// transaction's table, not the cache of before it.
TEST_F(CacheConsistencyTest, TransactionReadsItsOwnLIDWrites) {
  ASSERT_OK(d->LIDs->PutLIDMapping(kCtx, J("111@lid"), J("6290@s.whatsapp.net")));
  ASSERT_EQ(d->LIDs->GetLIDForPN(kCtx, J("6290@s.whatsapp.net")).value(), J("111@lid"));
  util::Error err =
      d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
        EXPECT_OK(d->LIDs->PutLIDMapping(txn, J("222@lid"), J("6290@s.whatsapp.net")));
        EXPECT_EQ(d->LIDs->GetLIDForPN(txn, J("6290@s.whatsapp.net")).value(), J("222@lid"));
        EXPECT_TRUE(d->LIDs->GetPNForLID(txn, J("111@lid"))->IsEmpty());
        // Outside the transaction the committed pair still answers.
        EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, J("6290@s.whatsapp.net")).value(), J("111@lid"));
        // Back to the cached pair within the same transaction: it is written.
        EXPECT_OK(d->LIDs->PutLIDMapping(txn, J("111@lid"), J("6290@s.whatsapp.net")));
        EXPECT_EQ(d->LIDs->GetLIDForPN(txn, J("6290@s.whatsapp.net")).value(), J("111@lid"));
        return {};
      });
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(TableLID("6290"), "111");
  EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, J("6290@s.whatsapp.net")).value(), J("111@lid"));
}

// Each single-row contact write inside a transaction, while another task
// reads (and caches) the committed row: after the commit the cache has the
// new value, and writing the old value again is stored.
TEST_F(CacheConsistencyTest, ContactCacheFollowsCommittedWrites) {
  struct Case {
    const char* name;
    std::function<util::Error(const util::Context&, const types::JID&, const std::string&)> put;
    std::function<std::string(const ContactInfo&)> get;
  };
  const std::vector<Case> cases = {
      {"push name",
       [&](const util::Context& ctx, const types::JID& j, const std::string& v) {
         auto r = d->Contacts->PutPushName(ctx, j, v);
         return r.ok() ? util::Error() : r.error();
       },
       [](const ContactInfo& i) { return i.PushName; }},
      {"business name",
       [&](const util::Context& ctx, const types::JID& j, const std::string& v) {
         auto r = d->Contacts->PutBusinessName(ctx, j, v);
         return r.ok() ? util::Error() : r.error();
       },
       [](const ContactInfo& i) { return i.BusinessName; }},
      {"contact name",
       [&](const util::Context& ctx, const types::JID& j, const std::string& v) {
         return d->Contacts->PutContactName(ctx, j, v, v + " Full");
       },
       [](const ContactInfo& i) { return i.FirstName; }},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    types::JID who = J(("6281" + std::to_string(n++) + "@s.whatsapp.net").c_str());
    ASSERT_OK(tc.put(kCtx, who, "Old"));
    util::Error err =
        d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
          EXPECT_OK(tc.put(txn, who, "New"));
          // Another task still sees (and caches) the committed row ...
          EXPECT_EQ(tc.get(d->Contacts->GetContact(kCtx, who).value()), "Old");
          // ... while the transaction sees its own write.
          EXPECT_EQ(tc.get(d->Contacts->GetContact(txn, who).value()), "New");
          return {};
        });
    ASSERT_OK(err) << err.Message();
    EXPECT_EQ(tc.get(d->Contacts->GetContact(kCtx, who).value()), "New");
    ASSERT_OK(tc.put(kCtx, who, "Old"));
    auto stored = d->Contacts->GetAllContacts(kCtx);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(tc.get((*stored)[who]), "Old");
  }
  auto change = d->Contacts->PutPushName(kCtx, J("62810@s.whatsapp.net"), "New");
  ASSERT_TRUE(change.ok());
  EXPECT_TRUE(change->Changed);
  EXPECT_EQ(change->Previous, "Old");
}

// A mass insert in a transaction empties the cache once it commits, also
// of rows another task cached while it ran.
TEST_F(CacheConsistencyTest, MassContactInsertEmptiesTheCacheOnCommit) {
  types::JID who = J("62811@s.whatsapp.net");
  ASSERT_OK(d->Contacts->PutContactName(kCtx, who, "Old", "Old Full"));
  util::Error err =
      d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
        EXPECT_OK(d->Contacts->PutAllContactNames(txn, {{who, "New", "New Full"}}));
        EXPECT_EQ(d->Contacts->GetContact(kCtx, who)->FirstName, "Old");
        EXPECT_EQ(d->Contacts->GetContact(txn, who)->FirstName, "New");
        return {};
      });
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(d->Contacts->GetContact(kCtx, who)->FirstName, "New");
}

// A task inside a transaction (holding the write lock) needs a cache or
// the prekey lock while another task waits for the write lock: neither
// waits for the other.
TEST_F(CacheConsistencyTest, NoStoreLockIsHeldWhileWaitingForTheDatabase) {
  struct Case {
    const char* name;
    std::function<util::Error()> beside;  // waits for the write lock
    std::function<void(const util::Context&)> in_txn;
  };
  const std::vector<Case> cases = {
      {"LID write beside a LID lookup",
       [&] { return d->LIDs->PutLIDMapping(kCtx, J("301@lid"), J("6301@s.whatsapp.net")); },
       [&](const util::Context& txn) {
         EXPECT_TRUE(d->LIDs->GetLIDForPN(txn, J("6302@s.whatsapp.net"))->IsEmpty());
       }},
      {"LID batch beside a LID write",
       [&] {
         return d->LIDs->PutManyLIDMappings(kCtx, {{J("303@lid"), J("6303@s.whatsapp.net")}});
       },
       [&](const util::Context& txn) {
         EXPECT_OK(d->LIDs->PutLIDMapping(txn, J("304@lid"), J("6304@s.whatsapp.net")));
       }},
      {"push name beside a contact lookup",
       [&] {
         auto r = d->Contacts->PutPushName(kCtx, J("6305@s.whatsapp.net"), "A");
         return r.ok() ? util::Error() : r.error();
       },
       [&](const util::Context& txn) {
         EXPECT_FALSE(d->Contacts->GetContact(txn, J("6306@s.whatsapp.net"))->Found);
       }},
      {"contact name beside a push name",
       [&] { return d->Contacts->PutContactName(kCtx, J("6307@s.whatsapp.net"), "B", "B B"); },
       [&](const util::Context& txn) {
         EXPECT_TRUE(d->Contacts->PutPushName(txn, J("6308@s.whatsapp.net"), "C")->Changed);
       }},
      {"prekey generation beside a prekey generation",
       [&] {
         auto r = d->PreKeys->GenOnePreKey(kCtx);
         return r.ok() ? util::Error() : r.error();
       },
       [&](const util::Context& txn) { EXPECT_TRUE(d->PreKeys->GenOnePreKey(txn).ok()); }},
      {"prekey batch beside a prekey generation",
       [&] {
         auto r = d->PreKeys->GetOrGenPreKeys(kCtx, 3);
         return r.ok() ? util::Error() : r.error();
       },
       [&](const util::Context& txn) { EXPECT_TRUE(d->PreKeys->GenOnePreKey(txn).ok()); }},
      {"mass insert beside a contact lookup",
       [&] {
         return d->Contacts->PutAllContactNames(kCtx, {{J("6309@s.whatsapp.net"), "D", "D D"}});
       },
       [&](const util::Context& txn) {
         EXPECT_FALSE(d->Contacts->GetContact(txn, J("6310@s.whatsapp.net"))->Found);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    util::Error beside_err;
    RaceBesideTransaction([](const util::Context&) {}, tc.beside, tc.in_txn, &beside_err);
    EXPECT_OK(beside_err) << beside_err.Message();
  }
}

// An empty JID parameter is stored as NULL, not as an empty text.
TEST_F(CacheConsistencyTest, EmptyJIDIsStoredAsNull) {
  const types::JID none;
  const types::JID chat = J("120363@g.us");
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_TRUE(d->Contacts->PutPushName(kCtx, none, "P").ok());
  ASSERT_TRUE(d->Contacts->PutBusinessName(kCtx, none, "B").ok());
  ASSERT_OK(d->Contacts->PutContactName(kCtx, none, "F", "F F"));
  ASSERT_OK(d->ChatSettings->PutPinned(kCtx, none, true));
  ASSERT_OK(d->MsgSecrets->PutMessageSecret(kCtx, none, J("6281@s.whatsapp.net"), "ID1", {'k'}));
  ASSERT_OK(d->MsgSecrets->PutMessageSecret(kCtx, chat, none, "ID2", {'k'}));
  ASSERT_OK(d->PrivacyTokens->PutPrivacyTokens(kCtx, {{none, {'t'}, when}}));
  // NULL equals nothing, so each contact write for the empty JID is a row
  // of its own.
  struct Case {
    const char* table;
    const char* column;
    int64_t nulls;
  };
  for (const Case& tc : std::vector<Case>{{"sorvix_contacts", "their_jid", 3},
                                          {"sorvix_chat_settings", "chat_jid", 1},
                                          {"sorvix_message_secrets", "chat_jid", 1},
                                          {"sorvix_message_secrets", "sender_jid", 1},
                                          {"sorvix_privacy_tokens", "their_jid", 1}}) {
    SCOPED_TRACE(fmt::format("{}.{}", tc.table, tc.column));
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IS NULL", tc.table, tc.column)),
              tc.nulls);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE {}=''", tc.table, tc.column)), 0);
  }
  // Rows stored for the empty JID do not break reading all contacts.
  auto all = d->Contacts->GetAllContacts(kCtx);
  ASSERT_TRUE(all.ok()) << all.error().Message();
}

}  // namespace
}  // namespace store::sqlstore
