// Hidden-user-id map, app state, contacts, chat settings, message secrets,
// privacy tokens and the decrypted-event buffer.
#include <gtest/gtest.h>

#include "store/sqlstore/lid_map.h"
#include "tests/expect_ok.h"
#include "tests/store/sql_fixture.h"

namespace store::sqlstore {
namespace {

using testing::TempDir;
using std::chrono::system_clock;

const util::Context kCtx = util::Context::Background();

types::JID J(const char* s) { return types::ParseJID(s).value(); }

// Gives each test a new database with one paired device. Raw and Count go to the tables directly,
// so a test can tell what is stored from what a cache answers.
class MetadataTest : public ::testing::Test {
 protected:
  // Runs SQL on a connection of the container outside the stores.
  void Raw(const std::string& sql, const sqlite::Params& params = {}) {
    // The connection is held just for this call. A failed assertion here returns from Raw and not
    // from the test that called it.
    auto conn = c->db().Acquire(kCtx);
    ASSERT_TRUE(conn.ok());
    ASSERT_OK((*conn)->Exec(sql, params));
  }
  // Returns the first column of the first row, so the query must yield a row, as COUNT(*) does
  // even for an empty table.
  int64_t Count(const std::string& sql, const sqlite::Params& params = {}) {
    auto conn = c->db().Acquire(kCtx);
    auto rows = (*conn)->Query(sql, params);
    EXPECT_TRUE(rows.ok() && rows->Next());
    return rows->Int(0);
  }

  // Members are built in this order and destroyed in reverse: the database needs the directory,
  // the device needs the container, and the directory goes last.
  TempDir dir;
  std::shared_ptr<Container> c = testing::OpenContainer(dir.File("wa.db"));
  std::shared_ptr<Device> d = testing::PairedDevice(*c, "62800:3@s.whatsapp.net");
};

// Follows one number through a cached miss, a first mapping and a replaced one, then covers wrong
// JID kinds and the batch write.
TEST_F(MetadataTest, LIDMapCachesAnswersIncludingMisses) {
  auto lid = d->LIDs->GetLIDForPN(kCtx, J("62811:4@s.whatsapp.net"));
  ASSERT_TRUE(lid.ok());
  EXPECT_TRUE(lid->IsEmpty());
  // A row written behind the cache's back is not seen: the miss is cached.
  Raw("INSERT INTO sorvix_lid_map (lid, pn) VALUES ('999', '62811')");
  // Asked without the device number this time: the miss cached for 62811:4 covers the whole user,
  // so the row just inserted stays unseen.
  EXPECT_TRUE(d->LIDs->GetLIDForPN(kCtx, J("62811@s.whatsapp.net"))->IsEmpty());
  // The write goes through the map, so it replaces both the cached miss and the row inserted by
  // hand.
  ASSERT_OK(d->LIDs->PutLIDMapping(kCtx, J("12345@lid"), J("62811@s.whatsapp.net")));
  // The table pairs users, not devices. The device number of the question is carried into the
  // answer: 62811:4 gives 12345:4.
  EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, J("62811:4@s.whatsapp.net")).value(), J("12345:4@lid"));
  EXPECT_EQ(d->LIDs->GetPNForLID(kCtx, J("12345:2@lid")).value(), J("62811:2@s.whatsapp.net"));
  // Replacing the hidden user id of a number leaves one row.
  ASSERT_OK(d->LIDs->PutLIDMapping(kCtx, J("67890@lid"), J("62811@s.whatsapp.net")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_lid_map WHERE pn='62811'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_lid_map WHERE lid='67890' AND pn='62811'"), 1);
  EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, J("62811@s.whatsapp.net")).value(), J("67890@lid"));
  // The replaced hidden user id no longer answers the number.
  EXPECT_TRUE(d->LIDs->GetPNForLID(kCtx, J("12345@lid"))->IsEmpty());

  // A fresh map (another process) reads what was stored.
  CachedLIDMap fresh(std::shared_ptr<sqlite::DB>(&c->db(), [](sqlite::DB*) {}), nullptr);
  // The fresh map borrows the container's database through a pointer with an empty deleter, so it
  // must not outlive the container. Its cache starts empty, so this answer comes from the table.
  EXPECT_EQ(fresh.GetPNForLID(kCtx, J("67890@lid")).value(), J("62811@s.whatsapp.net"));

  // A JID of the wrong kind is an error, not a miss, and the message names the JID.
  EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, J("1@lid")).error().Message(), "invalid GetLIDForPN call with non-PN JID 1@lid");
  EXPECT_EQ(d->LIDs->GetPNForLID(kCtx, J("1@s.whatsapp.net")).error().Message(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  EXPECT_EQ(d->LIDs->PutLIDMapping(kCtx, J("1@s.whatsapp.net"), J("2@s.whatsapp.net")).Message(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/2@s.whatsapp.net");

  // The middle pair has a phone number where the hidden user id belongs. The batch leaves it out
  // and still stores the other two.
  ASSERT_OK(d->LIDs->PutManyLIDMappings(kCtx, {{J("111@lid"), J("6201@s.whatsapp.net")},
                                               {J("bad@s.whatsapp.net"), J("6202@s.whatsapp.net")},
                                               {J("222@lid"), J("6203@s.whatsapp.net")}}));
  // One row for 67890 from before, plus 111 and 222 from the batch.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_lid_map"), 3);
  EXPECT_EQ(d->LIDs->GetPNForLID(kCtx, J("222@lid")).value(), J("6203@s.whatsapp.net"));
}

TEST_F(MetadataTest, RemovingMoreMutationMACsThanOneStatementTakes) {
  // More index MACs than the 32766 parameters a statement of a default
  // SQLite build takes (Debian's takes 250000; Windows builds the default).
  constexpr size_t kCount = 40000;
  // The version row comes first because the MAC rows belong to it; deleting it removes them, as
  // AppStateKeysVersionsAndMACs shows.
  ASSERT_OK(d->AppState->PutAppStateVersion(kCtx, "regular", 1, {}));
  std::vector<AppStateMutationMAC> macs;
  std::vector<Bytes> index_macs;
  for (size_t i = 0; i < kCount; ++i) {
    Bytes index(32, 0);
    // Spreads i over four bytes, lowest first, so that all indexes differ: 39999 is 0x9c3f and
    // gives 3f 9c 00 00.
    for (size_t b = 0; b < 4; ++b) index[b] = static_cast<uint8_t>(i >> (8 * b));
    macs.push_back({index, Bytes(32, 9)});
    index_macs.push_back(index);
  }
  ASSERT_OK(d->AppState->PutAppStateMutationMACs(kCtx, "regular", 1, macs));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_app_state_mutation_macs"), static_cast<int64_t>(kCount));
  index_macs.pop_back();  // one stays
  // 39999 MACs are removed, still more than 32766, so the list has to be split over several
  // statements. The one popped off above must survive the split.
  ASSERT_OK(d->AppState->DeleteAppStateMutationMACs(kCtx, "regular", index_macs));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_app_state_mutation_macs"), 1);
}

// Covers sync keys ordered by timestamp, versions with their hash, and mutation MACs with their
// replacement, rollback and deletion.
TEST_F(MetadataTest, AppStateKeysVersionsAndMACs) {
  // An unknown key is a successful lookup without a value, not an error.
  ASSERT_FALSE(d->AppStateKeys->GetAppStateSyncKey(kCtx, {1}).value().has_value());
  EXPECT_TRUE(d->AppStateKeys->GetLatestAppStateSyncKeyID(kCtx)->empty());
  ASSERT_OK(d->AppStateKeys->PutAppStateSyncKey(kCtx, {1}, {{'a'}, {'f'}, 100}));
  ASSERT_OK(d->AppStateKeys->PutAppStateSyncKey(kCtx, {2}, {{'b'}, {'g'}, 200}));
  ASSERT_OK(d->AppStateKeys->PutAppStateSyncKey(kCtx, {1},
                                                {{'o', 'l', 'd'}, {'f'}, 50}));  // older: ignored
  auto k1 = d->AppStateKeys->GetAppStateSyncKey(kCtx, {1}).value();
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(k1->Data, Bytes{'a'});
  EXPECT_EQ(k1->Timestamp, 100);
  // The latest key is the one with the highest timestamp: 200 for key 2 against 100 for key 1,
  // since the write with 50 was ignored. Once key 1 is stored with 300 below, it becomes the
  // latest despite its lower ID.
  EXPECT_EQ(d->AppStateKeys->GetLatestAppStateSyncKeyID(kCtx).value(), Bytes{2});
  ASSERT_OK(
      d->AppStateKeys->PutAppStateSyncKey(kCtx, {1}, {{'n'}, {'f'}, 300}));  // newer: replaces
  EXPECT_EQ(d->AppStateKeys->GetAppStateSyncKey(kCtx, {1}).value()->Data, Bytes{'n'});
  EXPECT_EQ(d->AppStateKeys->GetLatestAppStateSyncKeyID(kCtx).value(), Bytes{1});

  auto none = d->AppState->GetAppStateVersion(kCtx, "regular");
  ASSERT_TRUE(none.ok());
  // A name never stored reads as version 0 with a zero hash, so a first sync needs no special
  // case.
  EXPECT_EQ(none->Version, 0u);
  EXPECT_EQ(none->Hash, AppStateHash{});
  AppStateHash hash{};
  // A non-zero byte at the far end shows up a hash that was cut short.
  hash[127] = 7;
  ASSERT_OK(d->AppState->PutAppStateVersion(kCtx, "regular", 5, hash));
  EXPECT_EQ(d->AppState->GetAppStateVersion(kCtx, "regular")->Version, 5u);
  EXPECT_EQ(d->AppState->GetAppStateVersion(kCtx, "regular")->Hash, hash);

  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 1000; i++) {
    Bytes index(32, 0), value(32, 1);
    // Two bytes are needed to tell 1000 indexes apart: 999 is 0x3e7 and gives e7 03. The first
    // value byte repeats after 256 entries, which does no harm as values need not be unique.
    index[0] = static_cast<uint8_t>(i);
    index[1] = static_cast<uint8_t>(i >> 8);
    value[0] = static_cast<uint8_t>(i);
    macs.push_back({index, value});
  }
  ASSERT_OK(d->AppState->PutAppStateMutationMACs(kCtx, "regular", 5, macs));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_app_state_mutation_macs"), 1000);
  EXPECT_EQ(d->AppState->GetAppStateMutationMAC(kCtx, "regular", macs[999].IndexMAC).value(), macs[999].ValueMAC);
  // A later version of the same index wins.
  Bytes newer(32, 9);
  // Adds a row for version 6 beside the one for version 5, so the table now has 1001 rows and the
  // lookup must pick the higher version.
  ASSERT_OK(d->AppState->PutAppStateMutationMACs(kCtx, "regular", 6, {{macs[0].IndexMAC, newer}}));
  EXPECT_EQ(d->AppState->GetAppStateMutationMAC(kCtx, "regular", macs[0].IndexMAC).value(), newer);
  // A failing chunk rolls the whole list back.
  std::vector<AppStateMutationMAC> bad(450, {Bytes(32, 3), Bytes(32, 4)});
  // The last of the 450 entries has a value of 5 bytes, which the table refuses. The entries
  // before it are valid, so some may already be written when the failure comes.
  bad[449].ValueMAC = Bytes(5, 4);
  for (int i = 0; i < 450; i++) bad[i].IndexMAC[0] = static_cast<uint8_t>(i), bad[i].IndexMAC[1] = static_cast<uint8_t>(i >> 8);
  EXPECT_FALSE((d->AppState->PutAppStateMutationMACs(kCtx, "regular", 7, bad)).ok());
  // Version 7 is used by this list alone, so a count of 0 means that none of its valid entries
  // stayed behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_app_state_mutation_macs WHERE version=7"), 0);

  ASSERT_OK(d->AppState->DeleteAppStateMutationMACs(kCtx, "regular",
                                                    {macs[0].IndexMAC, macs[1].IndexMAC}));
  EXPECT_TRUE(d->AppState->GetAppStateMutationMAC(kCtx, "regular", macs[0].IndexMAC)->empty());  // all versions
  // Of 1001 rows three are gone: both versions of the first index and the single one of the
  // second.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_app_state_mutation_macs"), 998);
  ASSERT_OK(d->AppState->DeleteAppStateVersion(kCtx, "regular"));
  // No MAC was deleted by name here: the remaining 998 rows go with their version row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_app_state_mutation_macs"), 0);

  // A stored hash of another length is refused on reading.
  {
    auto conn = c->db().Acquire(kCtx);
    ASSERT_OK((*conn)->ExecScript("PRAGMA ignore_check_constraints = ON"));
    ASSERT_OK((*conn)->Exec(
        "INSERT INTO sorvix_app_state_version (jid, name, version, hash) VALUES ($1, 'x', 1, $2)",
        {d->ID->String(), Bytes(127, 0)}));
    ASSERT_OK((*conn)->ExecScript("PRAGMA ignore_check_constraints = OFF"));
  }
  EXPECT_EQ(d->AppState->GetAppStateVersion(kCtx, "x").error().Message(),
            "database returned byte array with illegal length");
}

// Takes one contact through single-field writes and a mass insert, checking what is reported as
// changed and what the cache then answers.
TEST_F(MetadataTest, ContactsAndTheirCache) {
  types::JID a = J("62811@s.whatsapp.net");
  auto none = d->Contacts->GetContact(kCtx, a);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Found);
  auto first = d->Contacts->PutPushName(kCtx, a, "Budi");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->Previous, "");
  // Writing the name already stored reports no change, so a caller can tell a real rename from a
  // repeat.
  EXPECT_FALSE(d->Contacts->PutPushName(kCtx, a, "Budi")->Changed);
  // Known from the cache once read; a change makes the old name unknown.
  EXPECT_TRUE(d->Contacts->HasPushName(a, "Budi"));
  EXPECT_FALSE(d->Contacts->HasPushName(a, "Budi S"));
  // A contact that was never read is unknown to the cache, so even an empty name does not match.
  EXPECT_FALSE(d->Contacts->HasPushName(J("62899@s.whatsapp.net"), ""));
  auto renamed = d->Contacts->PutPushName(kCtx, a, "Budi S");
  EXPECT_TRUE(renamed->Changed);
  EXPECT_EQ(renamed->Previous, "Budi");
  EXPECT_FALSE(d->Contacts->HasPushName(a, "Budi"));
  EXPECT_TRUE(d->Contacts->PutBusinessName(kCtx, a, "Toko")->Changed);
  ASSERT_OK(d->Contacts->PutContactName(kCtx, a, "Budi", "Budi Santoso"));
  // In order: found, first name, full name, push name, business name. They come from three
  // separate writes, none of which may clear the fields of another.
  ContactInfo want{true, "Budi", "Budi Santoso", "Budi S", "Toko"};
  EXPECT_EQ(d->Contacts->GetContact(kCtx, a).value(), want);

  // Besides a normal entry the list holds an empty JID and a repeated JID, both to be skipped, and
  // a contact that already has a row.
  std::vector<ContactEntry> entries = {{J("6201@s.whatsapp.net"), "A", "A A"},
                                       {types::JID{}, "empty", "skipped"},
                                       {J("6201@s.whatsapp.net"), "dup", "skipped"},
                                       {a, "B", "Budi B"}};
  for (int i = 0; i < 400; i++) entries.push_back({J(("7" + std::to_string(i) + "@s.whatsapp.net").c_str()), "n", "m"});
  ASSERT_OK(d->Contacts->PutAllContactNames(kCtx, entries));
  auto all = d->Contacts->GetAllContacts(kCtx);
  ASSERT_TRUE(all.ok());
  // 6201, the existing contact and the 400 generated ones. The empty JID and the repeat add
  // nothing.
  EXPECT_EQ(all->size(), 402u);
  // The first of two entries for the same JID wins.
  EXPECT_EQ((*all)[J("6201@s.whatsapp.net")].FirstName, "A");
  // Names changed by the mass insert; the push and business names stay.
  ContactInfo updated{true, "B", "Budi B", "Budi S", "Toko"};
  EXPECT_EQ(d->Contacts->GetContact(kCtx, a).value(), updated);
}

// Covers three small stores that share a chat or sender: settings written one column at a time,
// secrets where the first write stays, and tokens where a newer one replaces the old.
TEST_F(MetadataTest, ChatSettingsSecretsTokens) {
  types::JID chat = J("120363@g.us");
  EXPECT_FALSE(d->ChatSettings->GetChatSettings(kCtx, chat)->Found);
  auto muted = system_clock::time_point(std::chrono::seconds(1900000000));
  ASSERT_OK(d->ChatSettings->PutMutedUntil(kCtx, chat, muted));
  ASSERT_OK(d->ChatSettings->PutPinned(kCtx, chat, true));
  auto s = d->ChatSettings->GetChatSettings(kCtx, chat).value();
  EXPECT_TRUE(s.Found);
  EXPECT_EQ(s.MutedUntil, muted);
  // Each setter writes its own column: pinning kept the mute time set before it, and archived
  // stays at its default.
  EXPECT_TRUE(s.Pinned);
  EXPECT_FALSE(s.Archived);
  ASSERT_OK(d->ChatSettings->PutArchived(kCtx, chat, true));
  // A default time point means not muted. It must read back as the same default, and the pinned
  // and archived flags must not change.
  ASSERT_OK(d->ChatSettings->PutMutedUntil(kCtx, chat, {}));
  s = d->ChatSettings->GetChatSettings(kCtx, chat).value();
  EXPECT_TRUE(s.Archived && s.Pinned);
  EXPECT_EQ(s.MutedUntil, system_clock::time_point{});

  types::JID sender = J("62811.0:5@s.whatsapp.net");
  ASSERT_OK(d->MsgSecrets->PutMessageSecret(kCtx, chat, sender, "ID1", {'f', 'i', 'r', 's', 't'}));
  // A second secret for the same message is ignored without an error, so a repeated message cannot
  // replace the first secret.
  ASSERT_OK(d->MsgSecrets->PutMessageSecret(kCtx, chat, sender, "ID1", {'s', 'e', 'c'}));
  // Stored without agent and device: any device of the sender finds it.
  EXPECT_EQ(d->MsgSecrets->GetMessageSecret(kCtx, chat, J("62811@s.whatsapp.net"), "ID1").value(),
            (Bytes{'f', 'i', 'r', 's', 't'}));
  EXPECT_TRUE(d->MsgSecrets->GetMessageSecret(kCtx, chat, sender, "ID2")->empty());
  ASSERT_OK(d->MsgSecrets->PutMessageSecrets(
      kCtx, {{chat, sender, "ID2", {'2'}}, {chat, sender, "ID3", {'3'}}}));
  EXPECT_EQ(d->MsgSecrets->GetMessageSecret(kCtx, chat, sender, "ID3").value(), Bytes{'3'});

  EXPECT_FALSE(d->PrivacyTokens->GetPrivacyToken(kCtx, sender).value().has_value());
  auto t1 = system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_OK(d->PrivacyTokens->PutPrivacyTokens(
      kCtx, {{sender, {'t'}, t1}, {J("6299@s.whatsapp.net"), {'u'}, t1}}));
  // Written under the plain JID, while the first token came in under an agent and device. Both
  // name the same user, so this one, an hour newer, replaces it.
  ASSERT_OK(d->PrivacyTokens->PutPrivacyTokens(
      kCtx, {{J("62811@s.whatsapp.net"), {'v'}, t1 + std::chrono::hours(1)}}));
  auto tok = d->PrivacyTokens->GetPrivacyToken(kCtx, sender).value();
  ASSERT_TRUE(tok.has_value());
  // The lookup used the full sender JID, yet the entry returned carries the plain one it is stored
  // under.
  EXPECT_EQ(tok->User, J("62811@s.whatsapp.net"));
  EXPECT_EQ(tok->Token, Bytes{'v'});
  EXPECT_EQ(tok->Timestamp, t1 + std::chrono::hours(1));
}

// Covers the life of a buffered event, from insert through clearing to expiry, then a decryption
// transaction that rolls back and one that commits.
TEST_F(MetadataTest, EventBufferAndDecryptionTransactions) {
  Hash32 h1{}, h2{}, h3{};
  h1[0] = 1;
  h2[0] = 2;
  h3[0] = 3;
  auto server = system_clock::time_point(std::chrono::seconds(1750000000));
  ASSERT_OK(d->EventBuffer->PutBufferedEvent(kCtx, h1, {'p'}, server));
  // The hash is the unique key, so a second insert fails instead of overwriting. That is how a
  // message already handled can be recognised.
  util::Error dup = d->EventBuffer->PutBufferedEvent(kCtx, h1, {'p'}, server);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.Message().find("UNIQUE constraint failed"), std::string::npos);
  auto ev = d->EventBuffer->GetBufferedEvent(kCtx, h1).value();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Plaintext, Bytes{'p'});
  EXPECT_EQ(ev->ServerTime, server);
  // The insert time is not passed in; it is taken from the clock when the event is stored.
  EXPECT_LT(system_clock::now() - ev->InsertTime, std::chrono::minutes(1));
  ASSERT_OK(d->EventBuffer->ClearBufferedEventPlaintext(kCtx, h1));
  ev = d->EventBuffer->GetBufferedEvent(kCtx, h1).value();
  ASSERT_TRUE(ev.has_value());  // the hash still marks the message as processed
  EXPECT_TRUE(ev->Plaintext.empty());
  EXPECT_FALSE(d->EventBuffer->GetBufferedEvent(kCtx, h2).value().has_value());

  // The insert time column holds milliseconds since the epoch, so the rows added by hand must use
  // the same unit.
  auto ms_ago = [](int days) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (system_clock::now() - std::chrono::hours(24 * days)).time_since_epoch())
        .count();
  };
  // PutBufferedEvent takes no insert time, so rows with an age are inserted directly: a null
  // plaintext, server time 0 and the chosen insert time.
  Raw("INSERT INTO sorvix_event_buffer VALUES ($1, $2, NULL, 0, $3)", {d->ID->String(), Bytes(h2.begin(), h2.end()), ms_ago(15)});
  Raw("INSERT INTO sorvix_event_buffer VALUES ($1, $2, NULL, 0, $3)", {d->ID->String(), Bytes(h3.begin(), h3.end()), ms_ago(13)});
  ASSERT_OK(d->EventBuffer->DeleteOldBufferedHashes(kCtx));
  // The two ages lie on either side of the limit: the hash of 15 days ago is gone, the one of 13
  // days ago stays.
  EXPECT_FALSE(d->EventBuffer->GetBufferedEvent(kCtx, h2).value().has_value());
  EXPECT_TRUE(d->EventBuffer->GetBufferedEvent(kCtx, h3).value().has_value());

  // Store calls with the transaction's context run inside it: visible there,
  // invisible to other connections until commit, gone after a rollback.
  util::Error boom = util::Error::New("boom");
  // An error returned by the callback rolls everything back and is handed on to the caller.
  util::Error err =
      d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
        if (util::Error e = d->Sessions->PutSession(txn, "1:0", {'s'}); !e.ok()) return e;
        if (util::Error e = d->LIDs->PutLIDMapping(txn, J("5@lid"), J("65@s.whatsapp.net"));
            !e.ok())
          return e;
        EXPECT_TRUE(d->Contacts->PutPushName(txn, J("65@s.whatsapp.net"), "Rolled Back")->Changed);
        // The contact is read inside the transaction to tempt the cache: a cached copy of this row
        // would outlive the rollback.
        EXPECT_EQ(d->Contacts->GetContact(txn, J("65@s.whatsapp.net"))->PushName, "Rolled Back");
        EXPECT_EQ(d->Sessions->GetSession(txn, "1:0").value(), Bytes{'s'});
        // The plain context does not belong to the transaction, so this read sees the committed
        // state, which has no session yet.
        EXPECT_TRUE(d->Sessions->GetSession(kCtx, "1:0")->empty());
        return boom;
      });
  EXPECT_TRUE(err.Is(boom));
  EXPECT_TRUE(d->Sessions->GetSession(kCtx, "1:0")->empty());
  // The map was empty before this test's transaction, so a single remaining row would mean an
  // incomplete rollback.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sorvix_lid_map"), 0);
  // The rolled-back writes did not reach the caches either.
  EXPECT_TRUE(d->LIDs->GetLIDForPN(kCtx, J("65@s.whatsapp.net"))->IsEmpty());
  EXPECT_FALSE(d->Contacts->GetContact(kCtx, J("65@s.whatsapp.net"))->Found);

  err = d->EventBuffer->DoDecryptionTxn(kCtx, [&](const util::Context& txn) -> util::Error {
    if (util::Error e = d->Sessions->PutSession(txn, "1:0", {'s'}); !e.ok()) return e;
    if (util::Error e = d->LIDs->PutLIDMapping(txn, J("6@lid"), J("66@s.whatsapp.net")); !e.ok())
      return e;
    // h2 is free again because the cleanup above deleted its row; otherwise this insert would hit
    // the unique key and roll back the session and the mapping with it.
    return d->EventBuffer->PutBufferedEvent(txn, h2, {'q'}, server);
  });
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(d->Sessions->GetSession(kCtx, "1:0").value(), Bytes{'s'});
  EXPECT_EQ(d->EventBuffer->GetBufferedEvent(kCtx, h2).value()->Plaintext, Bytes{'q'});
  // After the commit the new pair must be found with the plain context, whether the answer comes
  // from the cache or the table.
  EXPECT_EQ(d->LIDs->GetLIDForPN(kCtx, J("66@s.whatsapp.net")).value(), J("6@lid"));
}

}  // namespace
}  // namespace store::sqlstore
