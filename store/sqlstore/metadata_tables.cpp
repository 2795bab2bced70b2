// SQLStore: chat settings, message secrets, privacy tokens and the buffer of
// decrypted incoming events.
#include "store/signal_context.h"
#include "store/sqlstore/sqlstore.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

// Drops the fraction, so 1700000000.9 s is stored as 1700000000 and a time read back can be up to
// a second off.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint FromSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// Decrypted events older than this are forgotten.
constexpr std::chrono::hours kBufferedEventLifetime{14 * 24};

}  // namespace

// ---- chat settings ----

util::Error SQLStore::PutMutedUntil(const Ctx& ctx, const types::JID& chat, TimePoint muted_until) {
  // Only muted_until is replaced on conflict, so an existing row keeps its pinned and archived
  // values. A new row takes the schema's values for those two columns.
  return Exec(
      ctx,
      "INSERT INTO sorvix_chat_settings (our_jid, chat_jid, muted_until) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET muted_until=excluded.muted_until",
      {jid_, chat.Value(), UnixSeconds(muted_until)});
}

// Works on the same row as the mute and archive setters, so whichever runs first for a chat
// creates it and the others update it.
util::Error SQLStore::PutPinned(const Ctx& ctx, const types::JID& chat, bool pinned) {
  return Exec(ctx,
              "INSERT INTO sorvix_chat_settings (our_jid, chat_jid, pinned) VALUES ($1, $2, $3) "
              "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET pinned=excluded.pinned",
              {jid_, chat.Value(), pinned});
}

// Archiving does not touch pinned; a caller that wants an archived chat unpinned has to call
// PutPinned too.
util::Error SQLStore::PutArchived(const Ctx& ctx, const types::JID& chat, bool archived) {
  return Exec(ctx,
              "INSERT INTO sorvix_chat_settings (our_jid, chat_jid, archived) VALUES ($1, $2, $3) "
              "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET archived=excluded.archived",
              {jid_, chat.Value(), archived});
}

// With no row, Found keeps its default and no error is returned. The chat JID is used exactly as
// passed, here and in the three setters, so callers must use the same form for both.
util::Result<LocalChatSettings> SQLStore::GetChatSettings(const Ctx& ctx, const types::JID& chat) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT muted_until, pinned, archived FROM sorvix_chat_settings WHERE our_jid=$1 AND "
      "chat_jid=$2",
      {jid_, chat.Value()});
  if (!rows.ok()) return rows.error();
  LocalChatSettings out;
  if (rows->Next()) {
    out.Found = true;
    out.MutedUntil = FromSeconds(rows->Int(0));
    out.Pinned = rows->Int(1) != 0;
    out.Archived = rows->Int(2) != 0;
  }
  // Checked after the row is used, because a failed step looks just like a missing row to Next().
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

// ---- message secrets ----

util::Error SQLStore::PutMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                       std::string_view id, const Bytes& secret) {
  // The first secret stored for a message wins; a repeat is ignored without an error. Chat and
  // sender are keyed in their ToNonAD form here and in GetMessageSecret, and the two must stay
  // alike or stored secrets are no longer found.
  return Exec(ctx,
              "INSERT INTO sorvix_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
              "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) "
              "DO NOTHING",
              {jid_, chat.ToNonAD().Value(), sender.ToNonAD().Value(), std::string(id), secret});
}

util::Error SQLStore::PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return {};
  // One transaction makes the batch all or nothing: the first failing insert returns its error and
  // ends the loop.
  return container_->db().InTxn(ctx, [&](const Ctx& txn, sqlite::Conn&) -> util::Error {
    for (const auto& in : inserts) {
      // Pass txn and not ctx, since ctx does not carry the transaction opened here.
      if (util::Error err = PutMessageSecret(txn, in.Chat, in.Sender, in.ID, in.Secret); !err.ok())
        return err;
    }
    return {};
  });
}

// An unknown message gives empty Bytes and no error, so callers test for emptiness.
util::Result<Bytes> SQLStore::GetMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                               std::string_view id) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT key FROM sorvix_message_secrets WHERE our_jid=$1 AND chat_jid=$2 AND sender_jid=$3 "
      "AND message_id=$4",
      {jid_, chat.ToNonAD().Value(), sender.ToNonAD().Value(), std::string(id)});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return Bytes{};
  }
  return rows->Blob(0);
}

// ---- privacy tokens ----

util::Error SQLStore::PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) {
  // An empty list would leave VALUES with no rows, which is not valid SQL.
  if (tokens.empty()) return {};
  std::string sql = "INSERT INTO sorvix_privacy_tokens (our_jid, their_jid, token, timestamp) VALUES ";
  // Our JID is bound once as $1 and shared by all rows, and each token adds three values.
  // Placeholders count from 1 and params from 0, so every index is one below its number: with two
  // tokens there are 7 values, and the second row is ($1, $5, $6, $7), filled from params[4] to
  // params[6].
  sqlite::Params params(1 + 3 * tokens.size());
  params[0] = jid_;
  for (size_t k = 0; k < tokens.size(); k++) {
    if (k) sql += ",";
    sql += fmt::format("($1, ${}, ${}, ${})", 3 * k + 2, 3 * k + 3, 3 * k + 4);
    params[3 * k + 1] = tokens[k].User.ToNonAD().Value();
    params[3 * k + 2] = tokens[k].Token;
    params[3 * k + 3] = UnixSeconds(tokens[k].Timestamp);
  }
  // SQLite applies the rows in order, so if a user appears twice in the list the later entry
  // stays, whatever its timestamp.
  sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp";
  return Exec(ctx, sql, params);
}

// The token returned carries the ToNonAD form of the JID, which is the key it was stored under,
// not the JID passed in.
util::Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx& ctx, const types::JID& jid) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  types::JID user = jid.ToNonAD();
  auto rows = (*conn)->Query(
      "SELECT token, timestamp FROM sorvix_privacy_tokens WHERE our_jid=$1 AND their_jid=$2",
      {jid_, user.Value()});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return std::optional<PrivacyToken>{};
  }
  PrivacyToken token{user, rows->Blob(0), FromSeconds(rows->Int(1))};
  return std::optional<PrivacyToken>{std::move(token)};
}

// ---- decrypted-event buffer ----

util::Error SQLStore::PutBufferedEvent(const Ctx& ctx, const Hash32& hash, const Bytes& plaintext,
                                       TimePoint server_time) {
  // Empty plaintext is stored as NULL, the same state ClearBufferedEventPlaintext leaves. The two
  // times differ in unit: the server's is in seconds, our own insert time in milliseconds, and the
  // readers below depend on that.
  return Exec(ctx,
              "INSERT INTO sorvix_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
              "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
              {jid_, Bytes(hash.begin(), hash.end()), plaintext.empty() ? sqlite::Value{} : sqlite::Value{plaintext},
               UnixSeconds(server_time), UnixMillis(std::chrono::system_clock::now())});
}

// An empty optional means the hash was never buffered or its row is gone. A value with empty
// Plaintext means the event is known but its content is not kept.
util::Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx& ctx, const Hash32& hash) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT plaintext, server_timestamp, insert_timestamp FROM sorvix_event_buffer "
      "WHERE our_jid=$1 AND ciphertext_hash=$2",
      {jid_, Bytes(hash.begin(), hash.end())});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return std::optional<BufferedEvent>{};
  }
  BufferedEvent ev;
  if (!rows->IsNull(0)) ev.Plaintext = rows->Blob(0);
  ev.ServerTime = FromSeconds(rows->Int(1));
  ev.InsertTime = FromMillis(rows->Int(2));
  return std::optional<BufferedEvent>{std::move(ev)};
}

// Keeps the row, so GetBufferedEvent still finds the hash after the content is dropped. A hash
// with no row changes nothing.
util::Error SQLStore::ClearBufferedEventPlaintext(const Ctx& ctx, const Hash32& hash) {
  return Exec(ctx, "UPDATE sorvix_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
              {jid_, Bytes(hash.begin(), hash.end())});
}

util::Error SQLStore::DeleteOldBufferedHashes(const Ctx& ctx) {
  // Must be in milliseconds like insert_timestamp; the lifetime of 14 days is 1209600000 ms. A
  // cutoff in seconds would be about a thousand times too small and match no recent row.
  int64_t cutoff = UnixMillis(std::chrono::system_clock::now() - kBufferedEventLifetime);
  // There is no our_jid condition, so one call clears the old rows of every device in the
  // database.
  return Exec(ctx, "DELETE FROM sorvix_event_buffer WHERE insert_timestamp<$1", {cutoff});
}

// The decryption runs the Signal library inside the transaction. The
// library's lock is taken before the database's write lock, in the order a
// send takes them (the library, then its session write): the other order
// lets a send hold the library while it waits for our write lock, and us
// hold the write lock while we wait for the library, until SQLite gives up
// with "database is locked".
util::Error SQLStore::DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) {
  // Declared outside the transaction, so it is released only after InTxn has returned. fn must use
  // the context it is given for its store calls, or they fall outside this transaction.
  auto library = sig::LockLibrary();
  return container_->db().InTxn(ctx, [&](const Ctx& txn, sqlite::Conn&) { return fn(txn); });
}

}  // namespace store::sqlstore
