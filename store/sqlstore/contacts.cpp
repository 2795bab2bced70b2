// SQLStore: contact names with their in-memory cache.
#include <set>

#include "store/sqlstore/sqlstore.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

constexpr size_t kContactChunk = 300;

}  // namespace

void SQLStore::Cache(const Ctx& ctx, const types::JID& jid, const ContactInfo& info) {
  // What a transaction reads or writes may still roll back: it is not
  // cached, and an older cached record would be stale after a commit.
  if (container_->db().InTransaction(ctx)) {
    contact_cache_.erase(jid);
  } else {
    contact_cache_[jid] = info;
  }
}

util::Result<ContactInfo> SQLStore::ReadContact(const Ctx& ctx, const types::JID& jid) {
  if (auto it = contact_cache_.find(jid); it != contact_cache_.end()) return it->second;
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT first_name, full_name, push_name, business_name FROM sorvix_contacts WHERE our_jid=$1 AND their_jid=$2",
      {jid_, jid.String()});
  if (!rows.ok()) return rows.error();
  ContactInfo info;
  if (rows->Next()) {
    info.Found = true;
    info.FirstName = rows->Text(0);
    info.FullName = rows->Text(1);
    info.PushName = rows->Text(2);
    info.BusinessName = rows->Text(3);
  }
  if (!rows->Err().ok()) return rows->Err();
  Cache(ctx, jid, info);
  return info;
}

util::Result<ContactInfo> SQLStore::GetContact(const Ctx& ctx, const types::JID& jid) {
  std::lock_guard<std::mutex> lock(contact_mu_);
  return ReadContact(ctx, jid);
}

util::Result<NameChange> SQLStore::PutContactField(const Ctx& ctx, const types::JID& jid, std::string_view name,
                                                   bool business) {
  std::lock_guard<std::mutex> lock(contact_mu_);
  auto info = ReadContact(ctx, jid);
  if (!info.ok()) return info.error();
  std::string& current = business ? info->BusinessName : info->PushName;
  if (current == name) return NameChange{};
  const char* sql = business ? "INSERT INTO sorvix_contacts (our_jid, their_jid, business_name) VALUES ($1, $2, $3) "
                               "ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name=excluded.business_name"
                             : "INSERT INTO sorvix_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3) "
                               "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name";
  if (util::Error err = Exec(ctx, sql, {jid_, jid.String(), std::string(name)}); !err.ok()) return err;
  NameChange change{true, current};
  current = std::string(name);
  info->Found = true;
  Cache(ctx, jid, *info);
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
  std::lock_guard<std::mutex> lock(contact_mu_);
  auto info = ReadContact(ctx, jid);
  if (!info.ok()) return info.error();
  if (info->FirstName == first && info->FullName == full) return {};
  if (util::Error err = Exec(ctx,
                             "INSERT INTO sorvix_contacts (our_jid, their_jid, first_name, full_name) "
                             "VALUES ($1, $2, $3, $4) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                             "first_name=excluded.first_name, full_name=excluded.full_name",
                             {jid_, jid.String(), std::string(first), std::string(full)}); !err.ok()) {
    return err;
  }
  info->FirstName = std::string(first);
  info->FullName = std::string(full);
  info->Found = true;
  Cache(ctx, jid, *info);
  return {};
}

util::Error SQLStore::PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) {
  if (contacts.empty()) return {};
  std::lock_guard<std::mutex> lock(contact_mu_);
  const auto& log = container_->log();
  util::Error err = container_->db().InTxn(ctx, [&](const Ctx&, sqlite::Conn& conn) -> util::Error {
    for (size_t start = 0; start < contacts.size(); start += kContactChunk) {
      size_t end = std::min(contacts.size(), start + kContactChunk);
      std::string sql = "INSERT INTO sorvix_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      sqlite::Params params = {jid_};
      std::set<types::JID> seen;
      size_t kept = 0;
      for (size_t i = start; i < end; i++) {
        const ContactEntry& c = contacts[i];
        if (c.JID.IsEmpty()) {
          log->Warnf("Empty contact info in mass insert: {}", fmt::format("{{JID:{} FirstName:{} FullName:{}}}", c.JID.String(), c.FirstName, c.FullName));
          continue;
        }
        if (!seen.insert(c.JID).second) {
          log->Warnf("Duplicate contact info for {} in mass insert", c.JID.String());
          continue;
        }
        if (kept) sql += ",";
        sql += fmt::format("(?1, ?{}, ?{}, ?{})", 3 * kept + 2, 3 * kept + 3, 3 * kept + 4);
        params.push_back(c.JID.String());
        params.push_back(c.FirstName);
        params.push_back(c.FullName);
        kept++;
      }
      if (kept == 0) continue;
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
             "full_name=excluded.full_name";
      if (util::Error e = conn.Exec(sql, params); !e.ok()) return e;
    }
    return {};
  });
  if (!err.ok()) return err;
  contact_cache_.clear();
  if (container_->db().InTransaction(ctx)) {
    container_->db().OnCommit(ctx, [this] {
      std::lock_guard<std::mutex> relock(contact_mu_);
      contact_cache_.clear();
    });
  }
  return {};
}

util::Result<std::map<types::JID, ContactInfo>> SQLStore::GetAllContacts(const Ctx& ctx) {
  std::lock_guard<std::mutex> lock(contact_mu_);
  auto conn = Conn(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(
      "SELECT their_jid, first_name, full_name, push_name, business_name FROM sorvix_contacts WHERE our_jid=$1",
      {jid_});
  if (!rows.ok()) return rows.error();
  std::map<types::JID, ContactInfo> out;
  while (rows->Next()) {
    auto jid = types::ParseJID(rows->Text(0));
    if (!jid.ok()) return util::Wrap(jid.error(), "error scanning row");
    ContactInfo info{true, rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)};
    out[*jid] = info;
    Cache(ctx, *jid, info);
  }
  if (!rows->Err().ok()) return util::Wrap(rows->Err(), "error scanning row");
  return out;
}

}  // namespace store::sqlstore
