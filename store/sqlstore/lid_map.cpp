#include "store/sqlstore/lid_map.h"

#include <mutex>

#include "util/format.h"

namespace store::sqlstore {

CachedLIDMap::CachedLIDMap(std::shared_ptr<sqlite::DB> db, util::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : util::NoopLogger()) {}

util::Result<std::string> CachedLIDMap::Lookup(const Ctx& ctx, const std::string& user, bool pn_to_lid) {
  auto& forward = pn_to_lid ? pn_to_lid_cache_ : lid_to_pn_cache_;
  auto& reverse = pn_to_lid ? lid_to_pn_cache_ : pn_to_lid_cache_;
  {
    std::shared_lock<std::shared_mutex> lock(lid_cache_lock_);
    if (auto it = forward.find(user); it != forward.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(pn_to_lid ? "SELECT lid FROM sorvix_lid_map WHERE pn=$1"
                                       : "SELECT pn FROM sorvix_lid_map WHERE lid=$1",
                             {user});
  if (!rows.ok()) return rows.error();
  std::string found;
  if (rows->Next()) found = rows->Text(0);
  if (!rows->Err().ok()) return rows->Err();
  // Inside a transaction the answer may be uncommitted: it is not cached.
  if (!db_->InTransaction(ctx)) {
    forward[user] = found;
    if (!found.empty()) reverse[found] = user;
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

util::Error CachedLIDMap::WritePair(sqlite::Conn& conn, const std::string& lid, const std::string& pn) {
  if (util::Error err = conn.Exec("DELETE FROM sorvix_lid_map WHERE (lid<>$1 AND pn=$2)", {lid, pn}); !err.ok()) return err;
  if (util::Error err = conn.Exec("INSERT INTO sorvix_lid_map (lid, pn) VALUES ($1, $2) "
                                  "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE sorvix_lid_map.pn<>excluded.pn",
                                  {lid, pn}); !err.ok()) {
    return err;
  }
  return {};
}

void CachedLIDMap::Remember(const Ctx& ctx, std::vector<std::pair<std::string, std::string>> pairs) {
  // Called with the write lock held. Inside a caller's transaction the pairs
  // reach the caches only once that transaction commits.
  if (!db_->InTransaction(ctx)) {
    for (const auto& [lid, pn] : pairs) Learn(lid, pn);
    return;
  }
  db_->OnCommit(ctx, [this, pairs = std::move(pairs)] {
    std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
    for (const auto& [lid, pn] : pairs) Learn(lid, pn);
  });
}

void CachedLIDMap::Learn(const std::string& lid, const std::string& pn) {
  // The write replaced the number's previous hidden user id and the hidden
  // user id's previous number: their cached answers are forgotten so that
  // the next lookup reads the table instead of answering a mapping that no
  // longer exists.
  if (auto it = pn_to_lid_cache_.find(pn); it != pn_to_lid_cache_.end() && it->second != lid) {
    lid_to_pn_cache_.erase(it->second);
  }
  if (auto it = lid_to_pn_cache_.find(lid); it != lid_to_pn_cache_.end() && it->second != pn) {
    pn_to_lid_cache_.erase(it->second);
  }
  pn_to_lid_cache_[pn] = lid;
  lid_to_pn_cache_[lid] = pn;
}

util::Error CachedLIDMap::PutLIDMapping(const Ctx& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.Server != types::kHiddenUserServer || pn.Server != types::kDefaultUserServer) {
    return util::NewError("invalid PutLIDMapping call {}/{}", lid.String(), pn.String());
  }
  std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
  if (auto it = pn_to_lid_cache_.find(pn.User); it != pn_to_lid_cache_.end() && it->second == lid.User) return {};
  // The caches learn the pair only once the transaction has committed, so a
  // rolled-back write leaves no trace in memory.
  util::Error err = db_->InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) { return WritePair(conn, lid.User, pn.User); });
  if (!err.ok()) return err;
  Remember(ctx, {{lid.User, pn.User}});
  return {};
}

util::Error CachedLIDMap::PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) {
  std::unique_lock<std::shared_mutex> lock(lid_cache_lock_);
  std::vector<const LIDMapping*> todo;
  for (const LIDMapping& m : mappings) {
    if (m.LID.Server != types::kHiddenUserServer || m.PN.Server != types::kDefaultUserServer) {
      log_->Warnf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}", m.LID.String(), m.PN.String());
      continue;
    }
    if (auto it = pn_to_lid_cache_.find(m.PN.User); it != pn_to_lid_cache_.end() && it->second == m.LID.User) {
      continue;
    }
    todo.push_back(&m);
  }
  if (todo.empty()) return {};
  util::Error err = db_->InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) -> util::Error {
    for (const LIDMapping* m : todo) {
      if (util::Error e = WritePair(conn, m->LID.User, m->PN.User); !e.ok()) return e;
    }
    return {};
  });
  if (!err.ok()) return err;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const LIDMapping* m : todo) pairs.emplace_back(m->LID.User, m->PN.User);
  Remember(ctx, std::move(pairs));
  return {};
}

}  // namespace store::sqlstore
