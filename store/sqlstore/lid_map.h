// CachedLIDMap: the phone-number ↔ hidden-user-id map shared by every device
// of a container, cached in memory. The table and the caches hold user parts
// only (no server, no device).
//
// The cache lock guards the two maps only; it is never held while waiting
// for the database (a connection, the write lock or a query). A task inside
// a transaction holds SQLite's write lock and may need the cache lock, so
// holding the cache lock while waiting for the write lock could deadlock.
// The caches still never keep disagreeing with the table:
// - a write learns the previous partners of its pair inside its
//   transaction and, once committed, forgets them and records the pair;
// - every write takes a number inside its transaction, while it holds the
//   write lock, so the numbers follow the commit order; a write applied to
//   the caches after a later-committed one only forgets;
// - a lookup caches what it read only when no committed write reached the
//   caches while it read (the generation did not move).
#pragma once

#include <cstdint>
#include <functional>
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

  // Called by a lookup between reading the table and caching the answer;
  // tests use it to force a write into that moment. Unset in normal use.
  std::function<void()> beforeCaching;

 private:
  // One committed (or committing) write of a pair, with what it replaced.
  struct Write {
    std::string lid, pn;
    std::string old_lid;  // the number's previous hidden user id, if another
    std::string old_pn;   // the hidden user id's previous number, if another
    uint64_t seq = 0;
  };

  // Looks `user` up in the forward cache, else reads the table.
  util::Result<std::string> Lookup(const Ctx& ctx, const std::string& user, bool pn_to_lid);
  // Whether the forward cache already maps pn to lid (so writing it changes
  // nothing). Never true inside a transaction that wrote the map.
  bool AlreadyMapped(const Ctx& ctx, const std::string& lid, const std::string& pn);
  // Writes one pair on conn inside a transaction (the write lock is held).
  util::Result<Write> WritePair(sqlite::Conn& conn, const std::string& lid, const std::string& pn);
  // Writes the pairs in one transaction (a savepoint inside the caller's)
  // and brings the caches up to date once it has committed.
  util::Error WritePairs(const Ctx& ctx,
                         const std::vector<std::pair<std::string, std::string>>& pairs);
  void Apply(const std::vector<Write>& writes);  // under the cache lock

  std::shared_ptr<sqlite::DB> db_;
  util::LoggerPtr log_;
  std::shared_mutex lid_cache_lock_;  // lidCacheLock
  std::map<std::string, std::string> pn_to_lid_cache_;
  std::map<std::string, std::string> lid_to_pn_cache_;
  uint64_t generation_ = 0;   // moves whenever a write reaches the caches
  uint64_t next_seq_ = 0;     // numbers of writes, in commit order
  uint64_t applied_seq_ = 0;  // the highest number applied to the caches
};

}  // namespace store::sqlstore
