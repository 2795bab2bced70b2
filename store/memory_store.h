// An in-memory implementation of the Signal-protocol stores (identities,
// sessions, prekeys, sender keys) for tests, tools and benchmarks that need
// a working Device without a database file. Thread-safe; nothing persists.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "store/device.h"
#include "store/store.h"

namespace store {

class MemoryStore : public IdentityStore, public SessionStore, public PreKeyStore, public SenderKeyStore {
 public:
  util::Error DeleteAllIdentities(const Ctx& ctx, std::string_view phone) override;
  util::Error DeleteIdentity(const Ctx& ctx, std::string_view address) override;
  util::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const Key32& key) override;
  util::Error PutIdentity(const Ctx& ctx, std::string_view address, const Key32& key) override;

  util::Error DeleteAllSessions(const Ctx& ctx, std::string_view phone) override;
  util::Error DeleteSession(const Ctx& ctx, std::string_view address) override;
  util::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) override;
  util::Result<bool> HasSession(const Ctx& ctx, std::string_view address) override;
  util::Error MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) override;
  util::Error PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) override;
  std::optional<Bytes> CachedSessionRecord(const Ctx& ctx, std::string_view address) override;
  util::Error PutSessionRecord(const Ctx& ctx, std::string_view address, const Bytes& session,
                               const Bytes& record) override;

  util::Result<PreKey> GenOnePreKey(const Ctx& ctx) override;
  util::Result<std::vector<PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override;
  util::Result<std::optional<PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override;
  util::Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) override;
  util::Error RemovePreKey(const Ctx& ctx, uint32_t id) override;
  util::Result<int> UploadedPreKeyCount(const Ctx& ctx) override;

  util::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender) override;
  util::Error PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view sender,
                           const Bytes& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, Key32, std::less<>> identities_;
  std::map<std::string, Bytes, std::less<>> sessions_;
  // The library's form of sessions written with PutSessionRecord; any other
  // write of a session drops its entry.
  std::map<std::string, Bytes, std::less<>> decoded_;
  struct StoredPreKey {
    PreKey key;
    bool uploaded = false;
  };
  std::map<uint32_t, StoredPreKey> prekeys_;
  uint32_t next_prekey_id_ = 1;
  std::map<std::pair<std::string, std::string>, Bytes> sender_keys_;
};

// A new unpaired device whose Signal stores are one MemoryStore.
std::shared_ptr<Device> NewMemoryDevice();

}  // namespace store
