// SQLStore: identity keys, sessions, prekeys, sender keys and the move of
// Signal state from a phone-number identity to a hidden user id.
#include "store/sqlstore/sqlstore.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

// Built once on first use and shared by the readers below, which return it when a stored key blob
// is not exactly 32 bytes long.
const util::Error& ErrIllegalLength() {
  static const util::Error err = util::Error::New("database returned byte array with illegal length");
  return err;
}

Bytes KeyBytes(const Key32& k) { return Bytes(k.begin(), k.end()); }

}  // namespace

// The JID is kept in string form because it is the first parameter of every query below, which
// keeps the rows of different accounts in one container apart.
SQLStore::SQLStore(std::shared_ptr<Container> container, const types::JID& jid)
    : container_(std::move(container)), jid_(jid.String()) {}

// Runs one statement that returns no rows. When changes is given, it receives the affected row
// count, but only on success, so a caller that reads it after an error must have set it
// beforehand.
util::Error SQLStore::Exec(const Ctx& ctx, std::string_view sql, const sqlite::Params& params, int64_t* changes) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(sql, params, changes);
}

// ---- identity keys ----

util::Error SQLStore::PutIdentity(const Ctx& ctx, std::string_view address, const Key32& key) {
  // The conflict key is (our_jid, their_id), so a second key for the same address replaces the
  // first instead of failing.
  return Exec(ctx,
              "INSERT INTO sorvix_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
              "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
              {jid_, std::string(address), KeyBytes(key)});
}

// The colon is part of the pattern: 12345 gives "12345:%", which matches 12345:0 and 12345:7 but
// not 123456:0.
util::Error SQLStore::DeleteAllIdentities(const Ctx& ctx, std::string_view phone) {
  return Exec(ctx, "DELETE FROM sorvix_identity_keys WHERE our_jid=$1 AND their_id LIKE $2",
              {jid_, std::string(phone) + ":%"});
}

util::Error SQLStore::DeleteIdentity(const Ctx& ctx, std::string_view address) {
  return Exec(ctx, "DELETE FROM sorvix_identity_keys WHERE our_jid=$1 AND their_id LIKE $2",
              {jid_, std::string(address)});
}

// Answers false only when a different key is stored for the address. Nothing is written here, so a
// new peer keeps being accepted with whatever key it shows until PutIdentity records one.
util::Result<bool> SQLStore::IsTrustedIdentity(const Ctx& ctx, std::string_view address, const Key32& key) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  // rows is declared after conn and is therefore destroyed first, handing its statement back while
  // the connection is still held. The other readers below rely on the same order.
  auto rows = (*conn)->Query("SELECT identity FROM sorvix_identity_keys WHERE our_jid=$1 AND their_id=$2",
                             {jid_, std::string(address)});
  if (!rows.ok()) return rows.error();
  // Next returns false both at the end of the rows and on failure. Without the check of Err, a
  // failed read would look like an unknown peer and be answered with true.
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return true;  // the first identity key seen for a peer is trusted
  }
  Bytes stored = rows->Blob(0);
  // std::equal walks the stored bytes, so a longer blob would run past the end of key and a
  // shorter one could match on a prefix.
  if (stored.size() != 32) return ErrIllegalLength();
  return std::equal(stored.begin(), stored.end(), key.begin());
}

// ---- sessions ----

util::Result<Bytes> SQLStore::GetSession(const Ctx& ctx, std::string_view address) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query("SELECT session FROM sorvix_sessions WHERE our_jid=$1 AND their_id=$2",
                             {jid_, std::string(address)});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    // No row is not an error: the caller gets empty bytes, and a stored zero-length session reads
    // the same way.
    return Bytes{};
  }
  return rows->Blob(0);
}

util::Result<bool> SQLStore::HasSession(const Ctx& ctx, std::string_view address) {
  // A cached record is proof enough, since the cache holds committed sessions only. Within a
  // transaction that has written sessions the lookup gives nothing and the table decides.
  if (CachedSessionRecord(ctx, address)) return true;
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query("SELECT true FROM sorvix_sessions WHERE our_jid=$1 AND their_id=$2",
                             {jid_, std::string(address)});
  if (!rows.ok()) return rows.error();
  bool found = rows->Next();
  if (!rows->Err().ok()) return rows->Err();
  return found;
}

// Writes the row without caching anything; the next reader has to go to the table.
util::Error SQLStore::PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) {
  util::Error err = Exec(ctx,
                         "INSERT INTO sorvix_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                         "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                         {jid_, std::string(address), session});
  // Forgotten also after a failed write: whether it reached the table is
  // not known for sure.
  SessionWritten(ctx, std::string(address));
  return err;
}

// Writes session to the table and, if that succeeds undisturbed, keeps record in the cache, so
// that later lookups need no query. The two arguments must describe the same state, because
// CachedSessionRecord hands out record in place of the table's bytes.
util::Error SQLStore::PutSessionRecord(const Ctx& ctx, std::string_view address, const Bytes& session,
                                       const Bytes& record) {
  // A record written inside a transaction may still be rolled back, so it is not cached;
  // PutSession arranges for the old entry to be dropped at commit.
  if (container_->db().InTransaction(ctx)) return PutSession(ctx, address, session);
  uint64_t token;
  {
    // The generation is read before the write and compared after it. The mutex is not held during
    // the write, so cache readers do not wait for the database.
    std::lock_guard<std::mutex> lock(session_mu_);
    token = session_generation_;
  }
  util::Error err = Exec(ctx,
                         "INSERT INTO sorvix_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                         "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                         {jid_, std::string(address), session});
  std::lock_guard<std::mutex> lock(session_mu_);
  // Kept only when no other session write came between: that one may have
  // reached the table after ours.
  if (err.ok() && session_generation_ == token) {
    session_cache_[std::string(address)] = record;
  } else {
    // Example: the token was 7 and another write moved the generation to 8 meanwhile. Which of the
    // two rows is in the table is then unknown, so the entry is dropped and the next reader asks
    // the table.
    session_cache_.erase(std::string(address));
  }
  // Moved after a success as well as a failure, so that a reader who took its token before this
  // write cannot put an older record over the new one.
  ++session_generation_;
  return err;
}

std::optional<Bytes> SQLStore::CachedSessionRecord(const Ctx& ctx, std::string_view address) {
  // A transaction that wrote sessions reads the table: the cache holds what
  // was committed before it.
  if (container_->db().Wrote(ctx, &session_cache_)) return std::nullopt;
  // Covers the lookup and the copy of the record; the entry may be replaced or erased as soon as
  // the lock is released.
  std::lock_guard<std::mutex> lock(session_mu_);
  auto it = session_cache_.find(std::string(address));
  if (it == session_cache_.end()) return std::nullopt;
  return it->second;
}

// Must be called before the table is read. The value then goes to OfferSessionRecord together with
// what was read, which shows whether any session was written in between.
uint64_t SQLStore::SessionCacheToken() {
  std::lock_guard<std::mutex> lock(session_mu_);
  return session_generation_;
}

// Caches a record that was read from the table rather than written. It is an offer: it is silently
// ignored in a transaction or when the token is out of date.
void SQLStore::OfferSessionRecord(const Ctx& ctx, std::string_view address, uint64_t token,
                                  const Bytes& record) {
  // What a transaction reads may still roll back.
  if (container_->db().InTransaction(ctx)) return;
  std::lock_guard<std::mutex> lock(session_mu_);
  // There is one generation for all addresses, so a write to another peer also turns the offer
  // down. That costs one more read later, never a stale entry.
  if (session_generation_ == token) session_cache_[std::string(address)] = record;
}

// Every change to the sessions table has to be reported here or handled as in PutSessionRecord. An
// address drops one entry; nullopt drops them all, for changes whose addresses are not known one
// by one.
void SQLStore::SessionWritten(const Ctx& ctx, std::optional<std::string> address) {
  // The callback owns its copy of the address because it may run long after this call has
  // returned. It takes session_mu_ itself, so the caller must not hold that mutex.
  auto forget = [this, address = std::move(address)] {
    std::lock_guard<std::mutex> lock(session_mu_);
    if (address) {
      session_cache_.erase(*address);
    } else {
      session_cache_.clear();
    }
    ++session_generation_;
  };
  if (container_->db().InTransaction(ctx)) {
    // Until the commit, readers outside the transaction read (and may
    // cache) the committed record, which is right for them; the commit
    // then moves the generation, so nothing read before it stays.
    container_->db().MarkWritten(ctx, &session_cache_);
    // If the transaction rolls back, the callback is discarded and the cache stays as it was,
    // which still agrees with the table.
    container_->db().OnCommit(ctx, forget);
  } else {
    forget();
  }
}

// Takes effect at once, even inside a transaction. Moving the generation also turns down offers
// from readers that are under way.
void SQLStore::ForgetSessionRecords() {
  std::lock_guard<std::mutex> lock(session_mu_);
  session_cache_.clear();
  ++session_generation_;
}

util::Error SQLStore::DeleteSession(const Ctx& ctx, std::string_view address) {
  util::Error err =
      Exec(ctx, "DELETE FROM sorvix_sessions WHERE our_jid=$1 AND their_id=$2", {jid_, std::string(address)});
  // Reported whether or not the delete succeeded, for the same reason as in PutSession.
  SessionWritten(ctx, std::string(address));
  return err;
}

util::Error SQLStore::DeleteAllSessions(const Ctx& ctx, std::string_view phone) {
  util::Error err = Exec(ctx, "DELETE FROM sorvix_sessions WHERE our_jid=$1 AND their_id LIKE $2",
                         {jid_, std::string(phone) + ":%"});
  // The pattern may have matched any number of addresses, so the whole cache is dropped instead of
  // searching it.
  SessionWritten(ctx, std::nullopt);
  return err;
}

// Renames the address of every session, identity key and sender key from pn to lid by copying the
// rows under the new name and deleting the old ones. All three tables change in one transaction,
// so a failure leaves none of them half moved.
util::Error SQLStore::MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) {
  std::string pn_name = pn.SignalAddressUser();
  std::string lid_name = lid.SignalAddressUser();
  {
    // insert and its result form one step under the lock, so of two threads with the same number
    // only one goes on. The other returns success at once, possibly before the move has finished.
    std::lock_guard<std::mutex> lock(migrated_mu_);
    // Remembered even when the move below fails: it is tried once per process.
    if (!migrated_pn_sessions_.insert(pn_name).second) return {};
  }
  // Describes one table for the statements built below: column holds the address to rename, key
  // lists the conflict columns, value is the payload and what is the word used in error messages.
  struct Table {
    const char* name;
    const char* column;
    const char* key;
    const char* value;
    const char* what;
  };
  // The address column has to come last in key, since the rename below looks for its last
  // occurrence. These names go into the SQL as text and must stay constants.
  static const Table kTables[] = {
      {"sorvix_sessions", "their_id", "our_jid, their_id", "session", "sessions"},
      {"sorvix_identity_keys", "their_id", "our_jid, their_id", "identity", "identity keys"},
      {"sorvix_sender_keys", "sender_id", "our_jid, chat_id, sender_id", "sender_key", "sender keys"},
  };
  int64_t counts[3] = {0, 0, 0};
  util::Error err = container_->db().InTxn(ctx, [&](const Ctx& txn, sqlite::Conn& conn) -> util::Error {
    // Called with txn, not ctx, so that it marks the cache as written in this transaction. Later
    // reads in it then go to the table, and the cache is cleared only once the move is committed.
    SessionWritten(txn, std::nullopt);
    std::string like = pn_name + ":%";
    for (int i = 0; i < 3; i++) {
      const Table& t = kTables[i];
      std::string columns = std::string(t.key) + ", " + t.value;
      std::string select = std::string(t.key) + ", " + t.value;
      // The key's last column is the address column: rename it in the copy.
      auto pos = select.rfind(t.column);
      // For sessions, "our_jid, their_id, session" becomes "our_jid, replace(their_id, $2, $3),
      // session". With 123 as the old name and 987 as the new one, 123:4 is copied as 987:4.
      select.replace(pos, std::string(t.column).size(), std::string("replace(") + t.column + ", $2, $3)");
      // Where the new address already has a row, the copied value overwrites it. SQLite also needs
      // the WHERE here, as without one the ON after a SELECT could be parsed as a join.
      std::string copy = fmt::format(
          "INSERT INTO {} ({}) SELECT {} FROM {} WHERE our_jid=$1 AND {} LIKE $4 ON CONFLICT ({}) "
          "DO UPDATE SET {}=excluded.{}",
          t.name, columns, select, t.name, t.column, t.key, t.value, t.value);
      if (util::Error e = conn.Exec(copy, {jid_, pn_name, lid_name, like}, &counts[i]); !e.ok()) {
        return util::Wrap(e, "failed to migrate {}", t.what);
      }
      // Runs after the copy, which reads these rows. The parameters are numbered anew for this
      // statement, so the pattern is $2 here and $4 above.
      if (util::Error e = conn.Exec(
              fmt::format("DELETE FROM {} WHERE our_jid=$1 AND {} LIKE $2", t.name, t.column),
              {jid_, like});
          !e.ok()) {
        return util::Wrap(e, "failed to delete extra {}", t.what);
      }
    }
    return {};
  });
  if (!err.ok()) return err;
  // The counts come from the copies and include rows that replaced an existing one.
  if (counts[0] > 0 || counts[1] > 0 || counts[2] > 0) {
    container_->log()->Infof(
        "Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", counts[0],
        counts[1], counts[2], pn_name, lid_name);
  } else {
    container_->log()->Debugf("No sessions or sender keys found to migrate from {} to {}", pn_name,
                              lid_name);
  }
  return {};
}

// ---- prekeys ----

util::Result<uint32_t> SQLStore::NextPreKeyID(sqlite::Conn& conn) {
  // MAX over no rows still yields one row, holding NULL. max then stays 0 and the first ID is 1;
  // with 41 as the highest stored ID the result is 42.
  auto rows = conn.Query("SELECT MAX(key_id) FROM sorvix_pre_keys WHERE jid=$1", {jid_});
  if (!rows.ok()) return util::Wrap(rows.error(), "failed to query next prekey ID");
  int64_t max = 0;
  if (rows->Next() && !rows->IsNull(0)) max = rows->Int(0);
  if (!rows->Err().ok()) return util::Wrap(rows->Err(), "failed to query next prekey ID");
  return static_cast<uint32_t>(max + 1);
}

// Creates a key pair and stores its private half under id. The caller must hold prekey_mu_ and be
// in a transaction, or the ID from NextPreKeyID could be taken before the insert.
util::Result<PreKey> SQLStore::GenPreKey(sqlite::Conn& conn, uint32_t id, bool uploaded) {
  PreKey pk;
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = id;
  if (util::Error err = conn.Exec(
          "INSERT INTO sorvix_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
          {jid_, int64_t{id}, KeyBytes(pk.Priv), uploaded});
      !err.ok()) {
    return err;
  }
  return pk;
}

// preKeyLock is taken inside the write transaction, once SQLite's write
// lock is ours: holding it while waiting for the write lock could deadlock
// with a transaction (which holds the write lock) that generates a prekey.
util::Result<PreKey> SQLStore::GenOnePreKey(const Ctx& ctx) {
  PreKey out;
  util::Error err = container_->db().InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) -> util::Error {
    std::lock_guard<std::mutex> lock(prekey_mu_);
    auto id = NextPreKeyID(conn);
    if (!id.ok()) return id.error();
    // Stored as already uploaded, so GetOrGenPreKeys does not hand out the same key again in a
    // batch.
    auto pk = GenPreKey(conn, *id, true);
    if (!pk.ok()) return pk.error();
    out = *pk;
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

// Returns the keys still waiting for upload, lowest ID first, and generates the rest. Until
// MarkPreKeysAsUploaded is called, a second call returns the same keys again.
util::Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(const Ctx& ctx, uint32_t count) {
  std::vector<PreKey> out;
  util::Error err = container_->db().InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) -> util::Error {
    std::lock_guard<std::mutex> lock(prekey_mu_);
    out.clear();
    {
      // The inner block ends this read before the inserts below begin.
      auto rows = conn.Query(
          "SELECT key_id, key FROM sorvix_pre_keys WHERE jid=$1 AND uploaded=false ORDER BY key_id "
          "LIMIT $2",
          {jid_, int64_t{count}});
      if (!rows.ok()) return util::Wrap(rows.error(), "failed to query existing prekeys");
      while (rows->Next()) {
        Key32 priv;
        Bytes raw = rows->Blob(1);
        if (raw.size() != 32) return ErrIllegalLength();
        std::copy(raw.begin(), raw.end(), priv.begin());
        PreKey pk;
        // Only the private key is stored; the public half is derived from it again.
        static_cast<KeyPair&>(pk) = NewKeyPairFromPrivateKey(priv);
        pk.KeyID = static_cast<uint32_t>(rows->Int(0));
        out.push_back(pk);
      }
      if (!rows->Err().ok()) return util::Wrap(rows->Err(), "failed to query existing prekeys");
    }
    if (out.size() >= count) return {};
    auto next = NextPreKeyID(conn);
    if (!next.ok()) return next.error();
    // With count 5 and keys 7, 8 and 9 waiting, new keys get 10 and 11. Had 10 gone to
    // GenOnePreKey, they would get 11 and 12, since numbering follows the highest ID of all keys,
    // uploaded or not.
    for (uint32_t id = *next; out.size() < count; id++) {
      auto pk = GenPreKey(conn, id, false);
      if (!pk.ok()) return util::Wrap(pk.error(), "failed to generate prekey");
      out.push_back(*pk);
    }
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

util::Result<std::optional<PreKey>> SQLStore::GetPreKey(const Ctx& ctx, uint32_t id) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query("SELECT key_id, key FROM sorvix_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, int64_t{id}});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    // An unknown ID gives an empty optional, so the caller can tell it from a database error.
    return std::optional<PreKey>{};
  }
  Bytes raw = rows->Blob(1);
  if (raw.size() != 32) return ErrIllegalLength();
  Key32 priv;
  std::copy(raw.begin(), raw.end(), priv.begin());
  PreKey pk;
  static_cast<KeyPair&>(pk) = NewKeyPairFromPrivateKey(priv);
  pk.KeyID = static_cast<uint32_t>(rows->Int(0));
  return std::optional<PreKey>{pk};
}

util::Error SQLStore::RemovePreKey(const Ctx& ctx, uint32_t id) {
  return Exec(ctx, "DELETE FROM sorvix_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, int64_t{id}});
}

// Marks everything up to and including up_to, which suits the ascending order of GetOrGenPreKeys:
// passing the last ID of a batch covers the whole batch.
util::Error SQLStore::MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) {
  return Exec(ctx, "UPDATE sorvix_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", {jid_, int64_t{up_to}});
}

util::Result<int> SQLStore::UploadedPreKeyCount(const Ctx& ctx) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query("SELECT COUNT(*) FROM sorvix_pre_keys WHERE jid=$1 AND uploaded=true", {jid_});
  if (!rows.ok()) return rows.error();
  int count = 0;
  if (rows->Next()) count = static_cast<int>(rows->Int(0));
  if (!rows->Err().ok()) return rows->Err();
  return count;
}

// ---- sender keys ----

util::Error SQLStore::PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender,
                                   const Bytes& key) {
  return Exec(ctx,
              "INSERT INTO sorvix_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
              "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
              {jid_, std::string(group), std::string(sender), key});
}

util::Result<Bytes> SQLStore::GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT sender_key FROM sorvix_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
      {jid_, std::string(group), std::string(sender)});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    // As with sessions, empty bytes mean that no key is stored for this sender in this group.
    return Bytes{};
  }
  return rows->Blob(0);
}

}  // namespace store::sqlstore
