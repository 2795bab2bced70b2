// SQLStore: contact names with their in-memory cache.
#include <set>

#include "store/sqlstore/sqlstore.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

// SQLite limits the bound parameters of a statement. A full chunk binds 3 * 300 + 1 = 901, which
// stays below 999, a common default limit; adding a column per row would need this lowered.
constexpr size_t kContactChunk = 300;

}  // namespace

// Reads the table and never the cache, on the connection it is given, so a caller inside a
// transaction sees that transaction's rows.
util::Result<ContactInfo> SQLStore::QueryContact(sqlite::Conn& conn, const types::JID& jid) {
  auto rows = conn.Query(
      "SELECT first_name, full_name, push_name, business_name FROM sorvix_contacts WHERE "
      "our_jid=$1 AND their_jid=$2",
      {jid_, jid.Value()});
  if (!rows.ok()) return rows.error();
  ContactInfo info;
  // A contact without a row is a success with Found false and empty names, not an error.
  if (rows->Next()) {
    info.Found = true;
    info.FirstName = rows->Text(0);
    info.FullName = rows->Text(1);
    info.PushName = rows->Text(2);
    info.BusinessName = rows->Text(3);
  }
  // Next() also returns false when stepping fails, so without this check a read error would look
  // like an unknown contact.
  if (!rows->Err().ok()) return rows->Err();
  return info;
}

util::Result<ContactInfo> SQLStore::ReadContact(const Ctx& ctx, const types::JID& jid) {
  // A transaction that wrote contacts reads the table: the cache holds
  // what was committed before it.
  const bool own_writes = container_->db().Wrote(ctx, &contact_cache_);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(contact_mu_);
    if (!own_writes) {
      if (auto it = contact_cache_.find(jid); it != contact_cache_.end()) return it->second;
    }
    // Taken under the same lock as the cache miss and before the query, so a commit that changes
    // the cache after this point shows up as a different number below.
    generation = contact_generation_;
  }
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto info = QueryContact(**conn, jid);
  if (!info.ok()) return info.error();
  // What a transaction reads may still roll back, and a commit that reached
  // the cache while we read may have made the row old: neither is cached.
  if (!container_->db().InTransaction(ctx)) {
    // Runs in the gap between reading the row and caching it, with contact_mu_ free, so the hook
    // may itself write contacts.
    if (beforeCachingContact) beforeCachingContact();
    std::lock_guard<std::mutex> lock(contact_mu_);
    // If the generation was 7 at the miss and a commit made it 8, the row is returned but not
    // cached. Contacts that were not found are cached too, which spares repeated queries for them.
    if (contact_generation_ == generation) contact_cache_[jid] = *info;
  }
  return info;
}

// Call this inside the transaction after a write. The address of contact_cache_ serves as the tag
// that ReadContact checks to bypass the cache, and the eviction waits for the commit so that the
// cache keeps matching committed rows. Passing nullopt drops every entry.
void SQLStore::ForgetOnCommit(const Ctx& ctx, std::optional<types::JID> jid) {
  container_->db().MarkWritten(ctx, &contact_cache_);
  container_->db().OnCommit(ctx, [this, jid = std::move(jid)] {
    std::lock_guard<std::mutex> lock(contact_mu_);
    if (jid) {
      contact_cache_.erase(*jid);
    } else {
      contact_cache_.clear();
    }
    // Raised under the same lock as the eviction; otherwise a reader that queried before the
    // commit could put the old row back.
    ++contact_generation_;
  });
}

util::Result<ContactInfo> SQLStore::GetContact(const Ctx& ctx, const types::JID& jid) {
  return ReadContact(ctx, jid);
}

// Answers from the cache, which holds only committed rows.
bool SQLStore::HasPushName(const types::JID& jid, std::string_view name) {
  // Does no database work, so false can also mean that the contact is not cached, even if the
  // table holds this very name.
  std::lock_guard<std::mutex> lock(contact_mu_);
  auto it = contact_cache_.find(jid);
  return it != contact_cache_.end() && it->second.PushName == name;
}

util::Result<NameChange> SQLStore::PutContactField(const Ctx& ctx, const types::JID& jid,
                                                   std::string_view name, bool business) {
  auto info = ReadContact(ctx, jid);
  if (!info.ok()) return info.error();
  // The common case of an unchanged name ends here without taking the write lock. An unknown
  // contact has empty names, so putting an empty name for it creates no row.
  if ((business ? info->BusinessName : info->PushName) == name) return NameChange{};
  // A column name cannot be a bound parameter, hence two full statements. Each one updates its own
  // column and leaves the contact's other names alone.
  const char* sql = business ? "INSERT INTO sorvix_contacts (our_jid, their_jid, business_name) VALUES ($1, $2, $3) "
                               "ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name=excluded.business_name"
                             : "INSERT INTO sorvix_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3) "
                               "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name";
  // Compared again under the write lock: another task may have written the
  // same name since the read above.
  NameChange change;
  util::Error err =
      container_->db().InTxn(ctx, [&](const Ctx& txn, sqlite::Conn& conn) -> util::Error {
        auto current = QueryContact(conn, jid);
        if (!current.ok()) return current.error();
        std::string& previous = business ? current->BusinessName : current->PushName;
        // Returning ok here leaves `change` at its default, so the caller learns that nothing
        // changed.
        if (previous == name) return {};
        if (util::Error e = conn.Exec(sql, {jid_, jid.Value(), std::string(name)}); !e.ok())
          return e;
        // The old name is moved out only after the write succeeded. If the transaction then fails,
        // the error is returned and `change` is discarded.
        change = NameChange{true, std::move(previous)};
        ForgetOnCommit(txn, jid);
        return {};
      });
  if (!err.ok()) return err;
  return change;
}

util::Result<NameChange> SQLStore::PutPushName(const Ctx& ctx, const types::JID& jid, std::string_view name) {
  return PutContactField(ctx, jid, name, false);
}

util::Result<NameChange> SQLStore::PutBusinessName(const Ctx& ctx, const types::JID& jid, std::string_view name) {
  return PutContactField(ctx, jid, name, true);
}

util::Error SQLStore::PutContactName(const Ctx& ctx, const types::JID& jid, std::string_view first,
                                     std::string_view full) {
  auto info = ReadContact(ctx, jid);
  if (!info.ok()) return info.error();
  // Both names are written as a pair, so a difference in either replaces both. With "Ann" and "Ann
  // Lee" stored, a call with "Ann" and an empty full name clears the full name.
  if (info->FirstName == first && info->FullName == full) return {};
  return container_->db().InTxn(ctx, [&](const Ctx& txn, sqlite::Conn& conn) -> util::Error {
    // Repeats the comparison under the write lock, for the same reason as in PutContactField.
    auto current = QueryContact(conn, jid);
    if (!current.ok()) return current.error();
    if (current->FirstName == first && current->FullName == full) return {};
    if (util::Error e =
            conn.Exec("INSERT INTO sorvix_contacts (our_jid, their_jid, first_name, full_name) "
                      "VALUES ($1, $2, $3, $4) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                      "first_name=excluded.first_name, full_name=excluded.full_name",
                      {jid_, jid.Value(), std::string(first), std::string(full)});
        !e.ok()) {
      return e;
    }
    ForgetOnCommit(txn, jid);
    return {};
  });
}

util::Error SQLStore::PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) {
  if (contacts.empty()) return {};
  const auto& log = container_->log();
  // All chunks share one transaction, so other readers see the whole list appear at once.
  return container_->db().InTxn(ctx, [&](const Ctx& txn, sqlite::Conn& conn) -> util::Error {
    // For 650 contacts the ranges are 0 to 299, 300 to 599 and 600 to 649.
    for (size_t start = 0; start < contacts.size(); start += kContactChunk) {
      size_t end = std::min(contacts.size(), start + kContactChunk);
      std::string sql = "INSERT INTO sorvix_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      sqlite::Params params = {jid_};
      // Covers one statement: the first entry for a JID within a chunk is the one kept.
      std::set<types::JID> seen;
      size_t kept = 0;
      for (size_t i = start; i < end; i++) {
        const ContactEntry& c = contacts[i];
        if (c.JID.IsEmpty()) {
          log->Warnf("Empty contact info in mass insert: {}",
                     fmt::format("{{JID:{} FirstName:{} FullName:{}}}", c.JID.String(), c.FirstName,
                                 c.FullName));
          continue;
        }
        if (!seen.insert(c.JID).second) {
          log->Warnf("Duplicate contact info for {} in mass insert", c.JID.String());
          continue;
        }
        if (kept) sql += ",";
        // Numbered by `kept` rather than `i`, so skipped entries leave no gaps: the first row uses
        // ?2 to ?4, the second ?5 to ?7. Every row shares ?1, our own JID, and the three pushes
        // below must keep this order.
        sql += fmt::format("(?1, ?{}, ?{}, ?{})", 3 * kept + 2, 3 * kept + 3, 3 * kept + 4);
        params.push_back(c.JID.String());
        params.push_back(c.FirstName);
        params.push_back(c.FullName);
        kept++;
      }
      // With every entry skipped, the statement would end at VALUES with no rows, which is a
      // syntax error.
      if (kept == 0) continue;
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
             "full_name=excluded.full_name";
      if (util::Error e = conn.Exec(sql, params); !e.ok()) return e;
    }
    // Clears the whole cache once instead of registering an eviction for each contact.
    ForgetOnCommit(txn, std::nullopt);
    return {};
  });
}

// Always queries the table, because the cache holds just the contacts seen so far and cannot tell
// whether it is complete.
util::Result<std::map<types::JID, ContactInfo>> SQLStore::GetAllContacts(const Ctx& ctx) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(contact_mu_);
    // Must be read before the query; read afterwards, it could match a commit whose changes the
    // rows do not include.
    generation = contact_generation_;
  }
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT their_jid, first_name, full_name, push_name, business_name FROM sorvix_contacts WHERE our_jid=$1",
      {jid_});
  if (!rows.ok()) return rows.error();
  std::map<types::JID, ContactInfo> out;
  while (rows->Next()) {
    // A NULL their_jid (a contact stored for the empty JID) reads as the
    // empty JID.
    types::JID jid;
    if (!rows->IsNull(0)) {
      auto parsed = types::ParseJID(rows->Text(0));
      // One JID that does not parse fails the whole call instead of returning a partial map.
      if (!parsed.ok()) return util::Wrap(parsed.error(), "error scanning row");
      jid = *parsed;
    }
    // Filled by position: Found, then first, full, push and business name, so the SELECT's column
    // order has to match.
    out[jid] = ContactInfo{true, rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)};
  }
  if (!rows->Err().ok()) return util::Wrap(rows->Err(), "error scanning row");
  if (!container_->db().InTransaction(ctx)) {
    std::lock_guard<std::mutex> lock(contact_mu_);
    // Follows the caching rules of ReadContact, with one check for the whole batch. Entries for
    // contacts outside `out` stay cached.
    if (contact_generation_ == generation) {
      for (const auto& [jid, info] : out) contact_cache_[jid] = info;
    }
  }
  return out;
}

}  // namespace store::sqlstore
