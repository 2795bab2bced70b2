// SQLStore: app-state sync keys, app-state versions and mutation MACs.
#include "store/sqlstore/sqlstore.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

// Each entry binds two parameters on top of three shared ones, so a full insert uses 3 + 2 * 400 =
// 803.
constexpr size_t kMutationMACChunk = 400;
// With the device and the name added, a full delete binds 10002 parameters.
constexpr size_t kMutationMACDeleteChunk = 10000;

}  // namespace

// Upserts by key id, but an existing row changes only when the incoming timestamp is strictly
// newer. With 100 stored, a key stamped 100 or 99 leaves the row alone and the call still
// succeeds.
util::Error SQLStore::PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) {
  return Exec(ctx,
              "INSERT INTO sorvix_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
              "VALUES ($1, $2, $3, $4, $5) "
              "ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, timestamp=excluded.timestamp, "
              "fingerprint=excluded.fingerprint WHERE excluded.timestamp > sorvix_app_state_sync_keys.timestamp",
              {jid_, id, key.Data, key.Timestamp, key.Fingerprint});
}

util::Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT key_data, timestamp, fingerprint FROM sorvix_app_state_sync_keys WHERE jid=$1 AND key_id=$2",
      {jid_, id});
  if (!rows.ok()) return rows.error();
  // Next() returns false both at the end and on failure. Without asking Err() first, a failed read
  // would pass for a missing key, which is reported as an empty optional.
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return std::optional<AppStateSyncKey>{};
  }
  AppStateSyncKey key;
  key.Data = rows->Blob(0);
  key.Timestamp = rows->Int(1);
  key.Fingerprint = rows->Blob(2);
  return std::optional<AppStateSyncKey>{std::move(key)};
}

// Picks the key with the highest timestamp; a device without keys gets empty bytes, not an error.
util::Result<Bytes> SQLStore::GetLatestAppStateSyncKeyID(const Ctx& ctx) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT key_id FROM sorvix_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC LIMIT 1", {jid_});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return Bytes{};
  }
  return rows->Blob(0);
}

// Overwrites what is stored, even with a lower version. The row must exist before
// PutAppStateMutationMACs runs for the same name, because the MAC rows reference it. It is updated
// in place, since deleting and reinserting it would cascade to those MACs.
util::Error SQLStore::PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                         const AppStateHash& hash) {
  return Exec(ctx,
              "INSERT INTO sorvix_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
              "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
              {jid_, std::string(name), static_cast<int64_t>(version), Bytes(hash.begin(), hash.end())});
}

util::Result<AppStateVersion> SQLStore::GetAppStateVersion(const Ctx& ctx, std::string_view name) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query("SELECT version, hash FROM sorvix_app_state_version WHERE jid=$1 AND name=$2",
                             {jid_, std::string(name)});
  if (!rows.ok()) return rows.error();
  AppStateVersion out;
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return out;
  }
  Bytes hash = rows->Blob(1);
  // Hash has a fixed size, so a longer blob would be copied past its end.
  if (hash.size() != out.Hash.size()) return util::Error::New("database returned byte array with illegal length");
  out.Version = static_cast<uint64_t>(rows->Int(0));
  std::copy(hash.begin(), hash.end(), out.Hash.begin());
  return out;
}

// The name's mutation MACs go with the row through ON DELETE CASCADE.
util::Error SQLStore::DeleteAppStateVersion(const Ctx& ctx, std::string_view name) {
  return Exec(ctx, "DELETE FROM sorvix_app_state_version WHERE jid=$1 AND name=$2", {jid_, std::string(name)});
}

// All chunks share one transaction, so a failure in a later one undoes the earlier ones. There is
// no conflict clause: repeating an index MAC for the same name and version fails the whole call.
util::Error SQLStore::PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                              const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  return container_->db().InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) -> util::Error {
    for (size_t start = 0; start < macs.size(); start += kMutationMACChunk) {
      size_t end = std::min(macs.size(), start + kMutationMACChunk);
      std::string sql = "INSERT INTO sorvix_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      sqlite::Params params = {jid_, std::string(name), static_cast<int64_t>(version)};
      for (size_t i = 0; i < end - start; i++) {
        if (i) sql += ",";
        // ?1 to ?3 serve every row; row 0 adds ?4 and ?5, row 1 adds ?6 and ?7. The two pushes
        // below must keep that order.
        sql += fmt::format("(?1, ?2, ?3, ?{}, ?{})", 2 * i + 4, 2 * i + 5);
        params.push_back(macs[start + i].IndexMAC);
        params.push_back(macs[start + i].ValueMAC);
      }
      if (util::Error err = conn.Exec(sql, params); !err.ok()) return err;
    }
    return {};
  });
}

util::Error SQLStore::DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                                 const std::vector<Bytes>& index_macs) {
  if (index_macs.empty()) return {};
  // SQLite takes at most 32766 parameters per statement: a patch that
  // removes more indexes is deleted in chunks, all in one transaction.
  auto statement = [&](size_t start, size_t end, sqlite::Params& params) {
    // The condition leaves out the version, so an index MAC is removed from every version.
    std::string sql = "DELETE FROM sorvix_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (";
    params = {jid_, std::string(name)};
    for (size_t i = start; i < end; i++) {
      if (i > start) sql += ",";
      // Numbering restarts with params in each chunk: with start 10000, index 10000 becomes $3.
      sql += fmt::format("${}", i - start + 3);
      params.push_back(index_macs[i]);
    }
    sql += ")";
    return sql;
  };
  // A single statement is atomic by itself; 10001 entries take the path below, as chunks of 10000
  // and 1.
  if (index_macs.size() <= kMutationMACDeleteChunk) {
    sqlite::Params params;
    const std::string sql = statement(0, index_macs.size(), params);
    return Exec(ctx, sql, params);
  }
  return container_->db().InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) -> util::Error {
    for (size_t start = 0; start < index_macs.size(); start += kMutationMACDeleteChunk) {
      sqlite::Params params;
      const std::string sql =
          statement(start, std::min(index_macs.size(), start + kMutationMACDeleteChunk), params);
      if (util::Error err = conn.Exec(sql, params); !err.ok()) return err;
    }
    return {};
  });
}

// The version is part of the primary key, so an index MAC may be stored under several. The highest
// wins: with rows at 3 and 7, the value from 7 is returned.
util::Result<Bytes> SQLStore::GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) {
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT value_mac FROM sorvix_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac=$3 "
      "ORDER BY version DESC LIMIT 1",
      {jid_, std::string(name), index_mac});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return Bytes{};
  }
  return rows->Blob(0);
}

}  // namespace store::sqlstore
