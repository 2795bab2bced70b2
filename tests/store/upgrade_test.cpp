// Schema upgrades: a new file, files left by every older version, too-new
// files, missing foreign keys and a failing step.
#include "store/sqlstore/upgrade.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/expect_ok.h"
#include "tests/store/sql_fixture.h"
#include "util/logger.h"

namespace store::sqlstore {
namespace {

using testing::TempDir;

// The device store as version 2 left it.
const char* const kV2Schema = R"(
CREATE TABLE sorvix_version (version INTEGER, compat INTEGER);
CREATE TABLE sorvix_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL, adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '', business_name TEXT NOT NULL DEFAULT '', push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE sorvix_identity_keys (our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_pre_keys (jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL, PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_sessions (our_jid TEXT, their_id TEXT, session bytea, PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_sender_keys (our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_app_state_sync_keys (jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL,
  fingerprint bytea NOT NULL, PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_app_state_version (jid TEXT, name TEXT, version BIGINT NOT NULL,
  hash bytea NOT NULL CHECK ( length(hash) = 128 ), PRIMARY KEY (jid, name),
  FOREIGN KEY (jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_app_state_mutation_macs (jid TEXT, name TEXT, version BIGINT,
  index_mac bytea CHECK ( length(index_mac) = 32 ), value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES sorvix_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT,
  business_name TEXT, PRIMARY KEY (our_jid, their_jid),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE sorvix_chat_settings (our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
  pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false, PRIMARY KEY (our_jid, chat_jid),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
)";

// Opens the file with the usual DSN but without a Container, so no upgrade runs and the file can
// be prepared or examined as it stands.
std::shared_ptr<sqlite::DB> OpenRaw(const std::string& file) {
  auto opts = sqlite::ParseDSN(testing::DSN(file));
  auto db = sqlite::DB::Open(*opts);
  EXPECT_TRUE(db.ok());
  return *db;
}

// Finds the compat number of the step that ends at the given version. With no such step the
// version stands for itself, meaning that code knowing just older versions cannot use the file.
int Compat(int version) {
  for (const auto& s : UpgradeSteps()) {
    if (s.to == version) return s.compat;
  }
  return version;
}

// A file as version `v` (2..8) left it: the version-2 tables, the steps up
// to v, the version row, and rows in the tables that existed then.
void BuildFixture(const std::string& file, int v, const std::string& device_jid) {
  auto db = OpenRaw(file);
  auto conn = db->Acquire(util::Context::Background());
  ASSERT_TRUE(conn.ok());
  ASSERT_OK((*conn)->ExecScript(kV2Schema));
  for (const auto& step : UpgradeSteps()) {
    // Steps that start below 2 are left out, since kV2Schema already holds their result. For v = 5
    // the loop applies the steps that lie between 2 and 5.
    if (step.from >= 2 && step.to <= v) {
      ASSERT_OK(step.apply(**conn)) << step.message;
    }
  }
  // The steps were applied directly, so nothing has recorded the version yet; without this row the
  // file would not be taken for version v.
  ASSERT_OK((*conn)->Exec("INSERT INTO sorvix_version (version, compat) VALUES ($1, $2)",
                          {int64_t{v}, int64_t{Compat(v)}}));
  // Sized to fit the CHECK constraints: 32 bytes for keys, 64 for signatures.
  std::vector<uint8_t> k32(32, 1), k64(64, 2);
  // The device row comes first because the rows below refer to its JID. $2 fills the key columns
  // and $3 the three signatures, while 42 and 'Old Name' are looked for after the upgrade.
  ASSERT_OK(
      (*conn)->Exec("INSERT INTO sorvix_device (jid, registration_id, noise_key, identity_key, "
                    "signed_pre_key, signed_pre_key_id, "
                    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                    "adv_account_sig_key, adv_device_sig, push_name) "
                    "VALUES ($1, 42, $2, $2, $2, 1, $3, $2, $4, $3, $2, $3, 'Old Name')",
                    {device_jid, k32, k64, std::vector<uint8_t>{'d'}}));
  ASSERT_OK((*conn)->Exec(
      "INSERT INTO sorvix_sessions (our_jid, their_id, session) VALUES ($1, '62811:0', $2)",
      {device_jid, std::vector<uint8_t>{'{', '}'}}));
  // The bytes of this key are all 1, which lets a later check tell a kept row from a lost one by
  // offering a zero key.
  ASSERT_OK((*conn)->Exec(
      "INSERT INTO sorvix_identity_keys (our_jid, their_id, identity) VALUES ($1, '62811:0', $2)",
      {device_jid, k32}));
  // The message secrets table exists from version 3 on, so this insert would fail on a version 2
  // file.
  if (v >= 3) {
    ASSERT_OK(
        (*conn)->Exec("INSERT INTO sorvix_message_secrets (our_jid, chat_jid, sender_jid, "
                      "message_id, key) VALUES ($1, 'c', 's', 'm', $2)",
                      {device_jid, k32}));
  }
}

// Table name → column names, for comparing two schemas.
std::map<std::string, std::set<std::string>> Schema(const std::string& file) {
  auto db = OpenRaw(file);
  auto conn = db->Acquire(util::Context::Background());
  // Sets of names make the comparison independent of column order. Types and constraints are not
  // compared.
  std::map<std::string, std::set<std::string>> out;
  auto tables = (*conn)->Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  std::vector<std::string> names;
  while (tables->Next()) names.push_back(tables->Text(0));
  for (const auto& t : names) {
    auto cols = (*conn)->Query("SELECT name FROM pragma_table_info($1)", {t});
    while (cols->Next()) out[t].insert(cols->Text(0));
  }
  return out;
}

std::pair<int, int> VersionRow(const std::string& file) {
  auto db = OpenRaw(file);
  auto conn = db->Acquire(util::Context::Background());
  // Both start at -1, which is no real version, so a value that was not read shows up in the
  // comparison.
  int version = -1, compat = -1;
  EXPECT_OK(ReadVersion(**conn, &version, &compat));
  return {version, compat};
}

class LineCollector : public util::LineSink {
 public:
  // Copies the text, because a string_view does not own what it points to.
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(UpgradeTest, NewFileGoesToLatestInOneStep) {
  TempDir dir;
  auto sink = std::make_shared<LineCollector>();
  // DEBUG lets the low levels through as well, so the line counts below are not limited to
  // warnings and errors.
  auto c = testing::OpenContainer(dir.File("wa.db"), util::ConsoleLogger(sink, "Database", false, "DEBUG"));
  ASSERT_TRUE(c);
  // Version 9 with compat 8: the file has the latest schema, and code that knows version 8 can
  // still open it.
  EXPECT_EQ(VersionRow(dir.File("wa.db")), std::make_pair(9, 8));
  auto schema = Schema(dir.File("wa.db"));
  EXPECT_EQ(schema.size(), 15u);  // 14 tables and the version table
  EXPECT_TRUE(schema.count("sorvix_event_buffer"));
  EXPECT_TRUE(schema["sorvix_device"].count("facebook_uuid"));
  int upgrades = 0;
  // The comparison adds 0 or 1 per line, which counts the matching ones.
  for (const auto& l : sink->lines) upgrades += l.find("Upgrading database from v0 to v9") != std::string::npos;
  EXPECT_EQ(upgrades, 1);
  // A single line in all means the file went from 0 to 9 directly, without a message for any
  // version between.
  EXPECT_EQ(sink->lines.size(), 1u);

  auto first = c->GetFirstDevice(util::Context::Background());
  ASSERT_TRUE(first.ok());
  // An empty database still gives a device, one without an ID because it has not been paired.
  EXPECT_FALSE((*first)->ID.has_value());
  std::vector<std::shared_ptr<Device>> all;
  EXPECT_OK(c->GetAllDevices(util::Context::Background(), &all));
  EXPECT_TRUE(all.empty());  // GetFirstDevice wrote nothing

  // Reopening an up-to-date file changes nothing.
  ASSERT_OK(c->Close());
  // Emptied after the close, so any line found below comes from the reopening.
  sink->lines.clear();
  ASSERT_TRUE(testing::OpenContainer(dir.File("wa.db"), util::ConsoleLogger(sink, "Database", false, "DEBUG")));
  EXPECT_TRUE(sink->lines.empty());
}

TEST(UpgradeTest, OlderFilesUpgradeKeepingTheirRows) {
  // A new file provides the schema that the upgraded ones must end up with.
  TempDir fresh_dir;
  ASSERT_TRUE(testing::OpenContainer(fresh_dir.File("fresh.db")));
  auto latest = Schema(fresh_dir.File("fresh.db"));
  // Starts at 2, the oldest version BuildFixture can make, and ends one short of the latest.
  for (int v = 2; v <= 8; v++) {
    SCOPED_TRACE(v);
    TempDir dir;
    std::string file = dir.File("wa.db");
    // Before the account JID format change, device JIDs carried ".0".
    BuildFixture(file, v, v < 5 ? "62899.0:4@s.whatsapp.net" : "62899:4@s.whatsapp.net");
    auto c = testing::OpenContainer(file);
    ASSERT_TRUE(c);
    EXPECT_EQ(VersionRow(file), std::make_pair(9, 8));
    // The stepwise path and the direct one from 0 must lead to the same tables and columns.
    EXPECT_EQ(Schema(file), latest);
    // For v below 5 the row was written as 62899.0:4, so finding it without the .0 shows that the
    // upgrade rewrote the JID. ON UPDATE CASCADE in the schema lets the rows of the other tables
    // follow such a change.
    auto d = c->GetDevice(util::Context::Background(), types::ParseJID("62899:4@s.whatsapp.net").value());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    ASSERT_TRUE(*d);
    EXPECT_EQ((*d)->PushName, "Old Name");
    EXPECT_EQ((*d)->RegistrationID, 42u);
    // The lid column arrives with the 6 → 7 step, and the fixture leaves it unset in files that
    // already have it.
    EXPECT_TRUE((*d)->LID.IsEmpty());
    // The per-device rows followed the device's JID.
    auto session = (*d)->Sessions->GetSession(util::Context::Background(), "62811:0");
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->size(), 2u);
    // The stored key is not zero, so the zero key is refused; had the row been lost, it would be
    // trusted.
    EXPECT_FALSE((*d)->Identities->IsTrustedIdentity(util::Context::Background(), "62811:0", Key32{}).value());
    // Follows the same bound as the insert in BuildFixture, since a version 2 file had no secret
    // to keep.
    if (v >= 3) {
      EXPECT_EQ((*d)->MsgSecrets->GetMessageSecret(util::Context::Background(), types::ParseJID("c").value(),
                                                   types::ParseJID("s").value(), "m")
                    ->size(),
                32u);
    }
  }
}

TEST(UpgradeTest, VersionRowsDecideWhatHappens) {
  // A file newer than version 9 opens if its compat is at most 9. So 10 with compat 9 opens and
  // keeps its row, while 11 with compat 10 is refused. With compat 0 the version itself counts, as
  // "compatible down to v11" in the message shows, so that file is refused too. The row must come
  // through unchanged in all three cases.
  struct Case {
    int version, compat;
    std::string error;  // empty: opens
    std::pair<int, int> after;
  } cases[] = {
      {10, 9, "", {10, 9}},
      {11, 0, "failed to upgrade database: unsupported database schema version: currently on v11 (compatible down to v11), latest known: v9", {11, 0}},
      {11, 10, "failed to upgrade database: unsupported database schema version: currently on v11 (compatible down to v10), latest known: v9", {11, 10}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    TempDir dir;
    std::string file = dir.File("wa.db");
    {
      // Scoped so that this handle is gone before the container opens the file.
      auto db = OpenRaw(file);
      auto conn = db->Acquire(util::Context::Background());
      // The version table alone is enough, because none of these files has an upgrade step to run.
      ASSERT_OK(
          (*conn)->ExecScript("CREATE TABLE sorvix_version (version INTEGER, compat INTEGER)"));
      ASSERT_OK((*conn)->Exec("INSERT INTO sorvix_version VALUES ($1, $2)",
                              {int64_t{tc.version}, int64_t{tc.compat}}));
    }
    // Calls New itself, since OpenContainer would record the expected refusals as test failures.
    auto c = Container::New(util::Context::Background(), "sqlite3", testing::DSN(file), nullptr);
    if (tc.error.empty()) {
      EXPECT_TRUE(c.ok()) << c.error().Message();
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), tc.error);
      // The kind of error must still be recognised under the added prefix, so that callers need
      // not compare texts.
      EXPECT_TRUE(c.error().Is(ErrUnsupportedDatabaseVersion()));
    }
    auto db = OpenRaw(file);
    auto conn = db->Acquire(util::Context::Background());
    auto rows = (*conn)->Query("SELECT version, compat FROM sorvix_version");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(std::make_pair(int(rows->Int(0)), int(rows->Int(1))), tc.after);
    // Exactly one version row may exist, or a reader could pick up the wrong one.
    EXPECT_FALSE(rows->Next());
  }
}

TEST(UpgradeTest, VersionTableWithoutCompatGetsTheColumn) {
  TempDir dir;
  std::string file = dir.File("wa.db");
  // A full version 8 file is needed, not just a version table, because the upgrade from 8 to 9
  // still has to run on it.
  BuildFixture(file, 8, "62899:4@s.whatsapp.net");
  {
    auto db = OpenRaw(file);
    auto conn = db->Acquire(util::Context::Background());
    ASSERT_OK((*conn)->ExecScript(
        "DROP TABLE sorvix_version; CREATE TABLE sorvix_version (version INTEGER);"
        "INSERT INTO sorvix_version VALUES (8);"));
  }
  ASSERT_TRUE(testing::OpenContainer(file));
  // Reaching 9 with compat 8 shows that the 8 was read although the column was missing, and that
  // the column was there when the new values were written.
  EXPECT_EQ(VersionRow(file), std::make_pair(9, 8));
}

TEST(UpgradeTest, ForeignKeysMustBeOn) {
  TempDir dir;
  // A DSN that leaves the setting out gets the same refusal as one that turns it off, so callers
  // have to ask for foreign keys themselves.
  for (const std::string& dsn :
       {"file:" + dir.File("a.db"), "file:" + dir.File("b.db") + "?_foreign_keys=off"}) {
    auto c = Container::New(util::Context::Background(), "sqlite3", dsn, nullptr);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "failed to upgrade database: foreign keys are not enabled");
  }
  // The postgres dialect fails when the database is opened, before any upgrade, hence the
  // different prefix.
  auto bad = Container::New(util::Context::Background(), "postgres", "x", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to open database: ", 0), 0u);
}

TEST(UpgradeTest, FailingStepKeepsLastCompletedVersion) {
  TempDir dir;
  std::string file = dir.File("wa.db");
  // Version 6 leaves one step that can succeed before the one that is made to fail.
  BuildFixture(file, 6, "62899:4@s.whatsapp.net");
  {
    // A table in the way of the 7 → 8 step.
    auto db = OpenRaw(file);
    auto conn = db->Acquire(util::Context::Background());
    // The 7 → 8 step creates a table of this name and fails on the existing one, whatever its
    // columns are.
    ASSERT_OK((*conn)->ExecScript("CREATE TABLE sorvix_lid_map (x TEXT)"));
  }
  auto c = Container::New(util::Context::Background(), "sqlite3", testing::DSN(file), nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "failed to upgrade database: failed to run upgrade v7->v8: table sorvix_lid_map already exists");
  // The version is recorded as a step completes, not at the end of the run. With 6 → 7 done and 7
  // → 8 failed, the row says 7, with compat 6, and matches the tables in the file.
  EXPECT_EQ(VersionRow(file), std::make_pair(7, 6));
  EXPECT_TRUE(Schema(file)["sorvix_device"].count("lid"));  // the 6 → 7 step is kept
}

}  // namespace
}  // namespace store::sqlstore
