// The store interfaces the Device record aggregates, and the records passed
// through them. Every operation takes a cancellation context first and
// returns an error last; a store implementation does its own locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/keys.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace store {

using Bytes = std::vector<uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;
using Hash32 = std::array<uint8_t, 32>;
using AppStateHash = std::array<uint8_t, 128>;

class Device;

struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;
  int64_t Timestamp = 0;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;
  Bytes ValueMAC;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct MessageSecretInsert {
  types::JID Chat;
  types::JID Sender;
  std::string ID;
  Bytes Secret;
};

struct PrivacyToken {
  types::JID User;
  Bytes Token;
  TimePoint Timestamp{};
};

struct LIDMapping {
  types::JID LID;
  types::JID PN;
};

struct BufferedEvent {
  Bytes Plaintext;
  TimePoint InsertTime{};
  TimePoint ServerTime{};
};

// Address-level contact names.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

// Address-level chat settings. The zero time (the epoch) means not muted.
struct LocalChatSettings {
  bool Found = false;
  TimePoint MutedUntil{};
  bool Pinned = false;
  bool Archived = false;
};

struct AppStateVersion {
  uint64_t Version = 0;
  AppStateHash Hash{};
};

// Result of PutPushName / PutBusinessName.
struct NameChange {
  bool Changed = false;
  std::string Previous;
};

using Ctx = util::Context;

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual util::Error DeleteAllIdentities(const Ctx& ctx, std::string_view phone) = 0;
  virtual util::Error DeleteIdentity(const Ctx& ctx, std::string_view address) = 0;
  virtual util::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const Key32& key) = 0;
  virtual util::Error PutIdentity(const Ctx& ctx, std::string_view address, const Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual util::Error DeleteAllSessions(const Ctx& ctx, std::string_view phone) = 0;
  virtual util::Error DeleteSession(const Ctx& ctx, std::string_view address) = 0;
  // Empty bytes (and no error) when there is no session.
  virtual util::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) = 0;
  virtual util::Result<bool> HasSession(const Ctx& ctx, std::string_view address) = 0;
  virtual util::Error MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) = 0;
  virtual util::Error PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) = 0;

  // ---- Decoded records (optional) ----
  // A store may keep session records in the Signal library's own form, in
  // front of the stored (JSON) records, so that a session read costs no
  // decoding. Every write of a session, through any call of this interface,
  // inside or outside a transaction, committed or rolled back, must reach
  // that cache; the defaults keep none.
  //
  // The record of an address in the library's form, when the store has it
  // decoded; nothing otherwise (then read it with GetSession).
  virtual std::optional<Bytes> CachedSessionRecord(const Ctx&, std::string_view) { return std::nullopt; }
  // Taken before a GetSession whose decoded result is offered back.
  virtual uint64_t SessionCacheToken() { return 0; }
  // The decoded form of what GetSession returned after `token` was taken;
  // kept only when no session was written meanwhile.
  virtual void OfferSessionRecord(const Ctx&, std::string_view, uint64_t, const Bytes&) {}
  // PutSession of `session` (the stored form) whose library form is `record`.
  virtual util::Error PutSessionRecord(const Ctx& ctx, std::string_view address, const Bytes& session,
                                       const Bytes& /*record*/) {
    return PutSession(ctx, address, session);
  }
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual util::Result<PreKey> GenOnePreKey(const Ctx& ctx) = 0;
  virtual util::Result<std::vector<PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) = 0;
  virtual util::Result<std::optional<PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual util::Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) = 0;
  virtual util::Error RemovePreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual util::Result<int> UploadedPreKeyCount(const Ctx& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual util::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender) = 0;
  virtual util::Error PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender,
                                   const Bytes& key) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual util::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) = 0;
  // Empty when there is no key.
  virtual util::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) = 0;
  virtual util::Error PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual util::Error DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                                 const std::vector<Bytes>& index_macs) = 0;
  virtual util::Error DeleteAppStateVersion(const Ctx& ctx, std::string_view name) = 0;
  // Empty (and no error) when there is none.
  virtual util::Result<Bytes> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name,
                                                     const Bytes& index_mac) = 0;
  virtual util::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, std::string_view name) = 0;
  virtual util::Error PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                              const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual util::Error PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                         const AppStateHash& hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual util::Result<std::map<types::JID, ContactInfo>> GetAllContacts(const Ctx& ctx) = 0;
  virtual util::Result<ContactInfo> GetContact(const Ctx& ctx, const types::JID& jid) = 0;
  virtual util::Error PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual util::Result<NameChange> PutBusinessName(const Ctx& ctx, const types::JID& jid, std::string_view name) = 0;
  virtual util::Error PutContactName(const Ctx& ctx, const types::JID& jid, std::string_view first,
                                     std::string_view full) = 0;
  virtual util::Result<NameChange> PutPushName(const Ctx& ctx, const types::JID& jid, std::string_view name) = 0;
  // Whether `name` is known, without touching the database, to be the
  // stored push name of `jid`: PutPushName would then change nothing. False
  // when it differs or is not known.
  virtual bool HasPushName(const types::JID& /*jid*/, std::string_view /*name*/) { return false; }
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual util::Result<LocalChatSettings> GetChatSettings(const Ctx& ctx, const types::JID& chat) = 0;
  virtual util::Error PutArchived(const Ctx& ctx, const types::JID& chat, bool archived) = 0;
  virtual util::Error PutMutedUntil(const Ctx& ctx, const types::JID& chat, TimePoint muted_until) = 0;
  virtual util::Error PutPinned(const Ctx& ctx, const types::JID& chat, bool pinned) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // Empty (and no error) when there is none.
  virtual util::Result<Bytes> GetMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                               std::string_view id) = 0;
  virtual util::Error PutMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                       std::string_view id, const Bytes& secret) = 0;
  virtual util::Error PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual util::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const types::JID& jid) = 0;
  virtual util::Error PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

class EventBuffer {
 public:
  using TxnFn = std::function<util::Error(const Ctx& txn_ctx)>;
  virtual ~EventBuffer() = default;
  virtual util::Error ClearBufferedEventPlaintext(const Ctx& ctx, const Hash32& hash) = 0;
  virtual util::Error DeleteOldBufferedHashes(const Ctx& ctx) = 0;
  // Runs fn inside one transaction; store calls made with the context fn
  // receives run inside that transaction. fn may run the Signal library:
  // the library's lock is taken before the transaction begins (see
  // sig::LockLibrary for the order).
  virtual util::Error DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) = 0;
  virtual util::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Hash32& hash) = 0;
  virtual util::Error PutBufferedEvent(const Ctx& ctx, const Hash32& hash, const Bytes& plaintext,
                                       TimePoint server_time) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual util::Result<types::JID> GetLIDForPN(const Ctx& ctx, const types::JID& pn) = 0;
  virtual util::Result<types::JID> GetPNForLID(const Ctx& ctx, const types::JID& lid) = 0;
  virtual util::Error PutLIDMapping(const Ctx& ctx, const types::JID& lid, const types::JID& pn) = 0;
  virtual util::Error PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual util::Error DeleteDevice(const Ctx& ctx, Device& device) = 0;
  virtual util::Error PutDevice(const Ctx& ctx, Device& device) = 0;
};

}  // namespace store
