#include "store/sqlstore/lid_map.h"

#include <mutex>

#include "util/format.h"

namespace store::sqlstore {
namespace {

// The one value of a single-column query, or "" when there is no row.
util::Result<std::string> QueryOne(sqlite::Conn& conn, std::string_view sql,
                                   const std::string& arg) {
  auto rows = conn.Query(sql, {arg});
  if (!rows.ok()) return rows.error();
  std::string found;
  if (rows->Next()) found = rows->Text(0);
  if (!rows->Err().ok()) return rows->Err();
  return found;
}

}  // namespace

CachedLIDMap::CachedLIDMap(std::shared_ptr<sqlite::DB> db, util::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : util::NoopLogger()) {}

util::Result<std::string> CachedLIDMap::Lookup(const Ctx& ctx, const std::string& user, bool pn_to_lid) {
  auto& forward = pn_to_lid ? pn_to_lid_cache_ : lid_to_pn_cache_;
  auto& reverse = pn_to_lid ? lid_to_pn_cache_ : pn_to_lid_cache_;
  // A transaction that wrote the map answers from the table: the caches
  // hold what was committed before it.
  const bool own_writes = db_->Wrote(ctx, this);
  uint64_t generation;
  {
    std::shared_lock<std::shared_mutex> lock(lid_cache_lock_);
    if (!own_writes) {
      if (auto it = forward.find(user); it != forward.end()) return it->second;
    }
    generation = generation_;
  }
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto found = QueryOne(**conn,
                        pn_to_lid ? "SELECT lid FROM sorvix_lid_map WHERE pn=$1"
                                  : "SELECT pn FROM sorvix_lid_map WHERE lid=$1",
                        user);
  if (!found.ok()) return found.error();
  // Inside a transaction the answer may be uncommitted: it is not cached.
  // A write that reached the caches while we read may have made the answer
  // old: it is not cached either (the next lookup reads again).
  if (!db_->InTransaction(ctx)) {
    if (beforeCaching) beforeCaching();
    std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
    if (generation_ == generation) {
      forward[user] = *found;
      if (!found->empty()) reverse[*found] = user;
    }
  }
  return found;
}

util::Result<types::JID> CachedLIDMap::GetLIDForPN(const Ctx& ctx, const types::JID& pn) {
  if (pn.Server != types::kDefaultUserServer) {
    return util::NewError("invalid GetLIDForPN call with non-PN JID {}", pn.String());
  }
  auto user = Lookup(ctx, pn.User, true);
  if (!user.ok()) return user.error();
  if (user->empty()) return types::JID{};
  types::JID out = types::NewJID(*user, types::kHiddenUserServer);
  out.Device = pn.Device;
  return out;
}

util::Result<types::JID> CachedLIDMap::GetPNForLID(const Ctx& ctx, const types::JID& lid) {
  if (lid.Server != types::kHiddenUserServer) {
    return util::NewError("invalid GetPNForLID call with non-LID JID {}", lid.String());
  }
  auto user = Lookup(ctx, lid.User, false);
  if (!user.ok()) return user.error();
  if (user->empty()) return types::JID{};
  types::JID out = types::NewJID(*user, types::kDefaultUserServer);
  out.Device = lid.Device;
  return out;
}

bool CachedLIDMap::AlreadyMapped(const Ctx& ctx, const std::string& lid, const std::string& pn) {
  if (db_->Wrote(ctx, this)) return false;
  std::shared_lock<std::shared_mutex> lock(lid_cache_lock_);
  auto it = pn_to_lid_cache_.find(pn);
  return it != pn_to_lid_cache_.end() && it->second == lid;
}

util::Result<CachedLIDMap::Write> CachedLIDMap::WritePair(sqlite::Conn& conn,
                                                          const std::string& lid,
                                                          const std::string& pn) {
  Write w{lid, pn, {}, {}, 0};
  auto old_lid = QueryOne(conn, "SELECT lid FROM sorvix_lid_map WHERE pn=$1", pn);
  if (!old_lid.ok()) return old_lid.error();
  auto old_pn = QueryOne(conn, "SELECT pn FROM sorvix_lid_map WHERE lid=$1", lid);
  if (!old_pn.ok()) return old_pn.error();
  if (*old_lid != lid) w.old_lid = std::move(*old_lid);
  if (*old_pn != pn) w.old_pn = std::move(*old_pn);
  if (util::Error err =
          conn.Exec("DELETE FROM sorvix_lid_map WHERE (lid<>$1 AND pn=$2)", {lid, pn});
      !err.ok()) {
    return err;
  }
  if (util::Error err = conn.Exec(
          "INSERT INTO sorvix_lid_map (lid, pn) VALUES ($1, $2) "
          "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE sorvix_lid_map.pn<>excluded.pn",
          {lid, pn});
      !err.ok()) {
    return err;
  }
  // We hold the database's write lock until our transaction ends, so no
  // other write commits between this number and our commit.
  std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
  w.seq = ++next_seq_;
  return w;
}

util::Error CachedLIDMap::WritePairs(
    const Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& pairs) {
  return db_->InTxn(ctx, [&](const Ctx& txn, sqlite::Conn& conn) -> util::Error {
    auto writes = std::make_shared<std::vector<Write>>();
    for (const auto& [lid, pn] : pairs) {
      auto w = WritePair(conn, lid, pn);
      if (!w.ok()) return w.error();
      writes->push_back(std::move(*w));
    }
    db_->MarkWritten(txn, this);
    // The caches learn the pairs only once the outermost transaction has
    // committed, so a rolled-back write leaves no trace in memory.
    db_->OnCommit(txn, [this, writes] {
      std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
      Apply(*writes);
    });
    return {};
  });
}

void CachedLIDMap::Apply(const std::vector<Write>& writes) {
  for (const Write& w : writes) {
    // The number's previous hidden user id and the hidden user id's previous
    // number lost their rows.
    if (!w.old_lid.empty()) lid_to_pn_cache_.erase(w.old_lid);
    if (!w.old_pn.empty()) pn_to_lid_cache_.erase(w.old_pn);
    if (w.seq > applied_seq_) {
      applied_seq_ = w.seq;
      pn_to_lid_cache_[w.pn] = w.lid;
      lid_to_pn_cache_[w.lid] = w.pn;
    } else {
      // A write that committed after this one already reached the caches;
      // this one may be older than the table for these keys.
      pn_to_lid_cache_.erase(w.pn);
      lid_to_pn_cache_.erase(w.lid);
    }
  }
  ++generation_;
}

util::Error CachedLIDMap::PutLIDMapping(const Ctx& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.Server != types::kHiddenUserServer || pn.Server != types::kDefaultUserServer) {
    return util::NewError("invalid PutLIDMapping call {}/{}", lid.String(), pn.String());
  }
  if (AlreadyMapped(ctx, lid.User, pn.User)) return {};
  return WritePairs(ctx, {{lid.User, pn.User}});
}

util::Error CachedLIDMap::PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) {
  std::vector<std::pair<std::string, std::string>> todo;
  for (const LIDMapping& m : mappings) {
    if (m.LID.Server != types::kHiddenUserServer || m.PN.Server != types::kDefaultUserServer) {
      log_->Warnf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}",
                  m.LID.String(), m.PN.String());
      continue;
    }
    if (AlreadyMapped(ctx, m.LID.User, m.PN.User)) continue;
    todo.emplace_back(m.LID.User, m.PN.User);
  }
  if (todo.empty()) return {};
  return WritePairs(ctx, todo);
}

}  // namespace store::sqlstore
