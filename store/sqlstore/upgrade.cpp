/*
 * Creates the device store's tables or brings an existing database up to the latest schema. Table
 * definitions are kept as SQL text, and a list of steps ties them to version jumps. Upgrade reads
 * the stored version, then applies the matching steps in ascending order, recording the new
 * version in the same transaction as each step's changes. Beside the version, the database stores
 * the lowest schema version that code must know to use it. Foreign keys must be on before any step
 * runs.
 */
#include "store/sqlstore/upgrade.h"

#include "util/format.h"

namespace store::sqlstore {
namespace {

// Used only for a new database, so it already holds the columns that later steps add to old ones
// (facebook_uuid, lid). A schema change therefore belongs both here and in a step. ON UPDATE
// CASCADE lets a changed device jid reach the rows that reference it. The upper bounds are
// exclusive: the largest key id is 16777215.
const char* const kLatestSchema = R"(
CREATE TABLE sorvix_device (
  jid TEXT PRIMARY KEY,
  lid TEXT,
  facebook_uuid uuid,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key             bytea NOT NULL,
  adv_details         bytea NOT NULL,
  adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform      TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE sorvix_identity_keys (
  our_jid  TEXT,
  their_id TEXT,
  identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_pre_keys (
  jid      TEXT,
  key_id   INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key      bytea NOT NULL CHECK ( length(key) = 32 ),
  uploaded BOOLEAN NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_sessions (
  our_jid  TEXT,
  their_id TEXT,
  session  bytea,
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_sender_keys (
  our_jid    TEXT,
  chat_id    TEXT,
  sender_id  TEXT,
  sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_app_state_sync_keys (
  jid         TEXT,
  key_id      bytea,
  key_data    bytea  NOT NULL,
  timestamp   BIGINT NOT NULL,
  fingerprint bytea  NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_app_state_version (
  jid     TEXT,
  name    TEXT,
  version BIGINT NOT NULL,
  hash    bytea  NOT NULL CHECK ( length(hash) = 128 ),
  PRIMARY KEY (jid, name),
  FOREIGN KEY (jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_app_state_mutation_macs (
  jid       TEXT,
  name      TEXT,
  version   BIGINT,
  index_mac bytea          CHECK ( length(index_mac) = 32 ),
  value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES sorvix_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_contacts (
  our_jid       TEXT,
  their_jid     TEXT,
  first_name    TEXT,
  full_name     TEXT,
  push_name     TEXT,
  business_name TEXT,
  PRIMARY KEY (our_jid, their_jid),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE sorvix_chat_settings (
  our_jid     TEXT,
  chat_jid    TEXT,
  muted_until BIGINT  NOT NULL DEFAULT 0,
  pinned      BOOLEAN NOT NULL DEFAULT false,
  archived    BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (our_jid, chat_jid),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// Shared by the new-database step and the step from 2 to 3. Editing it does not alter databases
// that already have the table; those need a step of their own.
const char* const kMessageSecretsTable = R"(
CREATE TABLE sorvix_message_secrets (
  our_jid    TEXT,
  chat_jid   TEXT,
  sender_jid TEXT,
  message_id TEXT,
  key        bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// Without a foreign key, these rows do not follow the device row when it is deleted or its jid
// changes.
const char* const kPrivacyTokensTable = R"(
CREATE TABLE sorvix_privacy_tokens (
  our_jid   TEXT,
  their_jid TEXT,
  token     bytea  NOT NULL,
  timestamp BIGINT NOT NULL,
  PRIMARY KEY (our_jid, their_jid)
);
)";

// Has no device column, so the mapping is common to all devices in the database. It is one to one:
// a pn already stored under one lid cannot be inserted under another.
const char* const kLIDMapTable = R"(
CREATE TABLE sorvix_lid_map (
  lid TEXT PRIMARY KEY,
  pn  TEXT UNIQUE NOT NULL
);
)";

// The plaintext may be NULL, so it can be cleared while the hash stays on record.
const char* const kEventBufferTable = R"(
CREATE TABLE sorvix_event_buffer (
  our_jid          TEXT   NOT NULL,
  ciphertext_hash  bytea  NOT NULL CHECK ( length(ciphertext_hash) = 32 ),
  plaintext        bytea,
  server_timestamp BIGINT NOT NULL,
  insert_timestamp BIGINT NOT NULL,
  PRIMARY KEY (our_jid, ciphertext_hash),
  FOREIGN KEY (our_jid) REFERENCES sorvix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// The closure owns its SQL, because the steps outlive the temporary strings they are built from.
std::function<util::Error(sqlite::Conn&)> Script(std::string sql) {
  return [sql = std::move(sql)](sqlite::Conn& c) { return c.ExecScript(sql); };
}

}  // namespace

// The numbers are from, to and compat. After {8, 9, 8} the database is at 9, yet code whose latest
// version is 8 still accepts it, while code at 7 refuses. A new database takes the first entry
// straight from 0 to 9 and skips the rest.
const std::vector<UpgradeStep>& UpgradeSteps() {
  static const std::vector<UpgradeStep> steps = {
      {0, 9, 8, "Latest schema",
       Script(std::string(kLatestSchema) + kMessageSecretsTable + kPrivacyTokensTable + kLIDMapTable +
              kEventBufferTable)},
      {2, 3, 3, "Add message secrets table", Script(kMessageSecretsTable)},
      {3, 4, 4, "Add privacy tokens table", Script(kPrivacyTokensTable)},
      {4, 5, 5, "Update account JID format", Script("UPDATE sorvix_device SET jid=REPLACE(jid, '.0', '')")},
      {5, 6, 6, "Add facebook_uuid column to device table",
       Script("ALTER TABLE sorvix_device ADD COLUMN facebook_uuid uuid")},
      {6, 7, 6, "Add lid column to device table", Script("ALTER TABLE sorvix_device ADD COLUMN lid TEXT")},
      {7, 8, 8, "Add tables for LID<->JID mapping", Script(kLIDMapTable)},
      {8, 9, 8, "Add decrypted event buffer", Script(kEventBufferTable)},
  };
  return steps;
}

const util::Error& ErrUnsupportedDatabaseVersion() {
  static const util::Error err = util::Error::New("unsupported database schema version");
  return err;
}

// A table without a row reads as version 0. A NULL or zero compat falls back to the version
// itself, so version 5 without one requires code that knows 5.
util::Error ReadVersion(sqlite::Conn& conn, int* version, int* compat) {
  *version = 0;
  *compat = 0;
  auto rows = conn.Query("SELECT version, compat FROM sorvix_version LIMIT 1");
  if (!rows.ok()) return rows.error();
  if (rows->Next()) {
    *version = static_cast<int>(rows->Int(0));
    *compat = rows->IsNull(1) ? 0 : static_cast<int>(rows->Int(1));
  }
  // A failed step also skips the block above; unreported, it would look like version 0 and start
  // the new-database step on existing tables.
  if (!rows->Err().ok()) return rows->Err();
  if (*compat == 0) *compat = *version;
  return {};
}

namespace {

util::Error EnsureVersionTable(sqlite::Conn& conn) {
  bool has_table = false, has_compat = false;
  {
    auto rows = conn.Query("SELECT name FROM pragma_table_info('sorvix_version')");
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      has_table = true;
      if (rows->Text(0) == "compat") has_compat = true;
    }
    if (!rows->Err().ok()) return rows->Err();
  }
  if (!has_table) return conn.ExecScript("CREATE TABLE sorvix_version (version INTEGER, compat INTEGER)");
  // Existing rows get NULL here, which ReadVersion replaces with the version.
  if (!has_compat) return conn.ExecScript("ALTER TABLE sorvix_version ADD COLUMN compat INTEGER");
  return {};
}

}  // namespace

util::Error Upgrade(const util::Context& ctx, sqlite::DB& db, const util::LoggerPtr& log) {
  int version = 0, compat = 0;
  {
    // Released before the steps: each step takes its own connection.
    auto conn = db.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    // Options leaves foreign keys off by default, and the schema's cascades depend on them. No row
    // at all also counts as disabled.
    auto rows = (*conn)->Query("PRAGMA foreign_keys");
    if (!rows.ok()) return util::Wrap(rows.error(), "failed to check if foreign keys are enabled");
    bool enabled = rows->Next() && rows->Int(0) != 0;
    if (!rows->Err().ok())
      return util::Wrap(rows->Err(), "failed to check if foreign keys are enabled");
    if (!enabled) return util::Error::New("foreign keys are not enabled");
    if (util::Error err = EnsureVersionTable(**conn); !err.ok()) return err;
    if (util::Error err = ReadVersion(**conn, &version, &compat); !err.ok()) return err;
  }
  // Compares compat, not version: if the latest known is 9, a database at 10 with compat 8 passes
  // and is left unchanged, while compat 10 is refused.
  if (compat > kLatestVersion) {
    return util::WithCauses(
        fmt::format("{}: currently on v{} (compatible down to v{}), latest known: v{}",
                    ErrUnsupportedDatabaseVersion(), version, compat, kLatestVersion),
        {ErrUnsupportedDatabaseVersion()});
  }
  const auto& steps = UpgradeSteps();
  while (version < kLatestVersion) {
    const UpgradeStep* step = nullptr;
    for (const auto& s : steps) {
      if (s.from == version) step = &s;
    }
    // A version without a step, such as 1, is passed over in memory only; the next step that runs
    // records its own target.
    if (!step) {
      version++;
      continue;
    }
    log->Infof("Upgrading database from v{} to v{}: {}", step->from, step->to, step->message);
    // If the step or the version record fails, both roll back, so the next call resumes from the
    // last recorded version.
    util::Error err = db.InTxn(ctx, [&](const util::Context&, sqlite::Conn& c) -> util::Error {
      if (util::Error e = step->apply(c); !e.ok()) return e;
      // Delete and insert keep the table at one row, which ReadVersion's LIMIT 1 relies on.
      if (util::Error e = c.Exec("DELETE FROM sorvix_version"); !e.ok()) return e;
      return c.Exec("INSERT INTO sorvix_version (version, compat) VALUES ($1, $2)",
                    {int64_t{step->to}, int64_t{step->compat}});
    });
    if (!err.ok()) return util::Wrap(err, "failed to run upgrade v{}->v{}", step->from, step->to);
    version = step->to;
  }
  return {};
}

}  // namespace store::sqlstore
