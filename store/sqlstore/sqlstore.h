// SQLStore: one device's view of the device store database. It implements
// every store interface of Device except the hidden-user-id map (the
// container's CachedLIDMap) and the device container itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "store/sqlstore/container.h"
#include "store/store.h"

namespace store::sqlstore {

class SQLStore : public IdentityStore,
                 public SessionStore,
                 public PreKeyStore,
                 public SenderKeyStore,
                 public AppStateSyncKeyStore,
                 public AppStateStore,
                 public ContactStore,
                 public ChatSettingsStore,
                 public MsgSecretStore,
                 public PrivacyTokenStore,
                 public ::store::EventBuffer {
 public:
  SQLStore(std::shared_ptr<Container> container, const types::JID& jid);

  const std::string& JID() const { return jid_; }

  // Called by a contact read between reading the table and caching the
  // record; tests use it to force a write into that moment. Unset in normal
  // use.
  std::function<void()> beforeCachingContact;

  // IdentityStore
  util::Error DeleteAllIdentities(const Ctx& ctx, std::string_view phone) override;
  util::Error DeleteIdentity(const Ctx& ctx, std::string_view address) override;
  util::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const Key32& key) override;
  util::Error PutIdentity(const Ctx& ctx, std::string_view address, const Key32& key) override;

  // SessionStore
  util::Error DeleteAllSessions(const Ctx& ctx, std::string_view phone) override;
  util::Error DeleteSession(const Ctx& ctx, std::string_view address) override;
  util::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) override;
  util::Result<bool> HasSession(const Ctx& ctx, std::string_view address) override;
  util::Error MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) override;
  util::Error PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) override;
  std::optional<Bytes> CachedSessionRecord(const Ctx& ctx, std::string_view address) override;
  uint64_t SessionCacheToken() override;
  void OfferSessionRecord(const Ctx& ctx, std::string_view address, uint64_t token,
                          const Bytes& record) override;
  util::Error PutSessionRecord(const Ctx& ctx, std::string_view address, const Bytes& session,
                               const Bytes& record) override;
  // Forgets every decoded session (the device's rows are gone).
  void ForgetSessionRecords();

  // PreKeyStore
  util::Result<PreKey> GenOnePreKey(const Ctx& ctx) override;
  util::Result<std::vector<PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override;
  util::Result<std::optional<PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override;
  util::Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) override;
  util::Error RemovePreKey(const Ctx& ctx, uint32_t id) override;
  util::Result<int> UploadedPreKeyCount(const Ctx& ctx) override;

  // SenderKeyStore
  util::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender) override;
  util::Error PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender,
                           const Bytes& key) override;

  // AppStateSyncKeyStore
  util::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) override;
  util::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) override;
  util::Error PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) override;

  // AppStateStore
  util::Error DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                         const std::vector<Bytes>& index_macs) override;
  util::Error DeleteAppStateVersion(const Ctx& ctx, std::string_view name) override;
  util::Result<Bytes> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) override;
  util::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, std::string_view name) override;
  util::Error PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                      const std::vector<AppStateMutationMAC>& macs) override;
  util::Error PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                 const AppStateHash& hash) override;

  // ContactStore
  util::Result<std::map<types::JID, ContactInfo>> GetAllContacts(const Ctx& ctx) override;
  util::Result<ContactInfo> GetContact(const Ctx& ctx, const types::JID& jid) override;
  bool HasPushName(const types::JID& jid, std::string_view name) override;
  util::Error PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) override;
  util::Result<NameChange> PutBusinessName(const Ctx& ctx, const types::JID& jid, std::string_view name) override;
  util::Error PutContactName(const Ctx& ctx, const types::JID& jid, std::string_view first,
                             std::string_view full) override;
  util::Result<NameChange> PutPushName(const Ctx& ctx, const types::JID& jid, std::string_view name) override;

  // ChatSettingsStore
  util::Result<LocalChatSettings> GetChatSettings(const Ctx& ctx, const types::JID& chat) override;
  util::Error PutArchived(const Ctx& ctx, const types::JID& chat, bool archived) override;
  util::Error PutMutedUntil(const Ctx& ctx, const types::JID& chat, TimePoint muted_until) override;
  util::Error PutPinned(const Ctx& ctx, const types::JID& chat, bool pinned) override;

  // MsgSecretStore
  util::Result<Bytes> GetMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                       std::string_view id) override;
  util::Error PutMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                               std::string_view id, const Bytes& secret) override;
  util::Error PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) override;

  // PrivacyTokenStore
  util::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const types::JID& jid) override;
  util::Error PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) override;

  // EventBuffer
  util::Error ClearBufferedEventPlaintext(const Ctx& ctx, const Hash32& hash) override;
  util::Error DeleteOldBufferedHashes(const Ctx& ctx) override;
  util::Error DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) override;
  util::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Hash32& hash) override;
  util::Error PutBufferedEvent(const Ctx& ctx, const Hash32& hash, const Bytes& plaintext,
                               TimePoint server_time) override;

 private:
  util::Result<sqlite::ConnRef> Conn(const Ctx& ctx) const { return container_->db().Acquire(ctx); }
  util::Error Exec(const Ctx& ctx, std::string_view sql, const sqlite::Params& params, int64_t* changes = nullptr);
  util::Result<PreKey> GenPreKey(sqlite::Conn& conn, uint32_t id, bool uploaded);
  util::Result<uint32_t> NextPreKeyID(sqlite::Conn& conn);
  // A contact from the cache, else from the table (then cached when no
  // committed write reached the cache meanwhile). Takes contact_mu_ only
  // around the cache, never while waiting for the database.
  util::Result<ContactInfo> ReadContact(const Ctx& ctx, const types::JID& jid);
  util::Result<ContactInfo> QueryContact(sqlite::Conn& conn, const types::JID& jid);
  // Once the write made with ctx has committed, the cache forgets the
  // contact (every contact when there is none).
  void ForgetOnCommit(const Ctx& ctx, std::optional<types::JID> jid);
  util::Result<NameChange> PutContactField(const Ctx& ctx, const types::JID& jid, std::string_view name,
                                           bool business);

  std::shared_ptr<Container> container_;
  std::string jid_;
  // preKeyLock; taken only once the write transaction holds SQLite's write
  // lock, never while waiting for it.
  std::mutex prekey_mu_;
  // contactCacheLock. It guards the cache only: a contact write compares
  // and writes inside one transaction (SQLite's write lock makes that
  // atomic), and the cache forgets what the write changed once it has
  // committed. Holding this lock while waiting for the database could
  // deadlock with a transaction that needs it.
  std::mutex contact_mu_;
  std::map<types::JID, ContactInfo> contact_cache_;
  uint64_t contact_generation_ = 0;  // moves whenever a commit reaches the cache
  // After a session write: inside a transaction, the cache is no answer in
  // it and forgets the address (every address when empty) once it
  // committed; outside one, it forgets at once.
  void SessionWritten(const Ctx& ctx, std::optional<std::string> address);

  // The decoded session records (library form) by address: a write-through
  // cache in front of sorvix_sessions. session_mu_ guards the map only and
  // is never held while waiting for the database; session_generation_ moves
  // with every session write, so a read that raced with a write is not
  // cached.
  std::mutex session_mu_;
  std::unordered_map<std::string, Bytes> session_cache_;
  uint64_t session_generation_ = 0;
  std::mutex migrated_mu_;
  std::set<std::string> migrated_pn_sessions_;  // migratedPNSessionsCache
};

}  // namespace store::sqlstore
