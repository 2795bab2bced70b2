// Device: everything the messaging client keeps about the companion device
// it runs as — long-term keys, the account identity once paired, and the
// stores that hold its Signal-protocol state and synced data. It also
// answers the Signal-protocol library's store interface (the adapter
// operations below) on top of those stores.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/keys.h"
#include "store/signal_ref.h"
#include "store/store.h"
#include "types/jid.h"
#include "util/logger.h"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}

namespace store {

// A group sender key is addressed by the group and the sender's address.
struct SenderKeyName {
  std::string GroupID;
  types::ProtocolAddress Sender;
};

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  util::LoggerPtr Log = util::NoopLogger();

  KeyPair NoiseKey;
  KeyPair IdentityKey;
  PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  Bytes AdvSecretKey;

  // Absent until paired. Other tasks read it through GetJID(); writers that
  // race with such readers use SetID().
  std::optional<types::JID> ID;
  // Empty until known.
  types::JID LID;
  std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  std::array<uint8_t, 16> FacebookUUID{};

  bool Initialized = false;
  std::shared_ptr<IdentityStore> Identities;
  std::shared_ptr<SessionStore> Sessions;
  std::shared_ptr<PreKeyStore> PreKeys;
  std::shared_ptr<SenderKeyStore> SenderKeys;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<AppStateStore> AppState;
  std::shared_ptr<ContactStore> Contacts;
  std::shared_ptr<ChatSettingsStore> ChatSettings;
  std::shared_ptr<MsgSecretStore> MsgSecrets;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<::store::EventBuffer> EventBuffer;
  std::shared_ptr<LIDStore> LIDs;
  std::shared_ptr<DeviceContainer> Container;

  // The ID, or the empty JID when there is none.
  types::JID GetJID() const;
  // The ID as it is (absent until paired), read under the same lock as
  // SetID writes it.
  std::optional<types::JID> GetID() const;
  // The LID (empty when not known).
  types::JID GetLID() const;
  void SetID(std::optional<types::JID> id);
  void SetLID(types::JID lid);

  // PutDevice of the container with this device.
  util::Error Save(const Ctx& ctx);
  // DeleteDevice of the container; on success ID becomes absent and LID
  // empty, on failure nothing changes.
  util::Error Delete(const Ctx& ctx);

  // ---- Signal-protocol store adapter ----
  // Operations the library and the client never call stop the program with
  // "not implemented".
  [[noreturn]] void ContainsPreKey(uint32_t id);
  util::Result<bool> ContainsSession(const Ctx& ctx, const types::ProtocolAddress& address);
  [[noreturn]] void ContainsSignedPreKey(uint32_t id);
  [[noreturn]] void DeleteAllSessions(std::string_view name);
  [[noreturn]] void DeleteSession(const types::ProtocolAddress& address);
  sig::IdentityKeyPairRef GetIdentityKeyPair() const;
  uint32_t GetLocalRegistrationID() const { return RegistrationID; }
  [[noreturn]] void GetSubDeviceSessions(std::string_view name);
  util::Result<bool> IsTrustedIdentity(const Ctx& ctx, const types::ProtocolAddress& address, const Key32& key);
  // A null record (and no error) when the store has no such prekey.
  util::Result<sig::PreKeyRecord> LoadPreKey(const Ctx& ctx, uint32_t id);
  // A new empty record when nothing is stored.
  util::Result<sig::SenderKeyRecord> LoadSenderKey(const Ctx& ctx, const SenderKeyName& name);
  // A new empty record when nothing is stored.
  util::Result<sig::SessionRecord> LoadSession(const Ctx& ctx, const types::ProtocolAddress& address);
  // The signed prekey when id is its KeyID; a null record otherwise.
  sig::SignedPreKeyRecord LoadSignedPreKey(uint32_t id) const;
  [[noreturn]] void LoadSignedPreKeys();
  util::Error RemovePreKey(const Ctx& ctx, uint32_t id);
  [[noreturn]] void RemoveSignedPreKey(uint32_t id);
  util::Error SaveIdentity(const Ctx& ctx, const types::ProtocolAddress& address, const Key32& key);
  [[noreturn]] void StorePreKey(uint32_t id);
  util::Error StoreSenderKey(const Ctx& ctx, const SenderKeyName& name, sender_key_record* record);
  util::Error StoreSession(const Ctx& ctx, const types::ProtocolAddress& address, session_record* record);
  [[noreturn]] void StoreSignedPreKey(uint32_t id);

  // The same operations on the library's serialized record form, as its C
  // store callbacks exchange them. Empty results mean "no record".
  util::Result<Bytes> LoadSessionSerialized(const Ctx& ctx, const types::ProtocolAddress& address);
  util::Error StoreSessionSerialized(const Ctx& ctx, const types::ProtocolAddress& address,
                                     std::span<const uint8_t> serialized);
  util::Result<Bytes> LoadSenderKeySerialized(const Ctx& ctx, const SenderKeyName& name);
  util::Error StoreSenderKeySerialized(const Ctx& ctx, const SenderKeyName& name,
                                       std::span<const uint8_t> serialized);

 private:
  mutable std::mutex id_mu_;
};

// GetJID / GetLID of a device that may be absent: the empty JID then.
inline types::JID GetJID(const Device* device) { return device ? device->GetJID() : types::JID{}; }
inline types::JID GetLID(const Device* device) { return device ? device->GetLID() : types::JID{}; }

}  // namespace store
