// CachedLIDMap: the phone-number ↔ hidden-user-id map shared by every device
// of a container, cached in memory. The table and the caches hold user parts
// only (no server, no device).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlstore/sqlite.h"
#include "store/store.h"
#include "util/logger.h"

namespace store::sqlstore {

class CachedLIDMap : public LIDStore {
 public:
  CachedLIDMap(std::shared_ptr<sqlite::DB> db, util::LoggerPtr log);

  util::Result<types::JID> GetLIDForPN(const Ctx& ctx, const types::JID& pn) override;
  util::Result<types::JID> GetPNForLID(const Ctx& ctx, const types::JID& lid) override;
  util::Error PutLIDMapping(const Ctx& ctx, const types::JID& lid, const types::JID& pn) override;
  util::Error PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) override;

 private:
  // Looks `user` up in `cache`, else runs `query` and records the answer.
  util::Result<std::string> Lookup(const Ctx& ctx, const std::string& user, bool pn_to_lid);
  // Writes one pair (both user parts) on conn; caller holds the write lock.
  util::Error WritePair(sqlite::Conn& conn, const std::string& lid, const std::string& pn);
  // Records written (lid, pn) pairs in both caches once they are committed.
  void Remember(const Ctx& ctx, std::vector<std::pair<std::string, std::string>> pairs);
  void Learn(const std::string& lid, const std::string& pn);  // under the write lock

  std::shared_ptr<sqlite::DB> db_;
  util::LoggerPtr log_;
  std::shared_mutex lid_cache_lock_;  // lidCacheLock
  std::map<std::string, std::string> pn_to_lid_cache_;
  std::map<std::string, std::string> lid_to_pn_cache_;
};

}  // namespace store::sqlstore
