#include "store/memory_store.h"

#include "util/crypto.h"

namespace store {
namespace {

bool HasNamePrefix(std::string_view address, std::string_view name) {
  return address.size() > name.size() && address.substr(0, name.size()) == name && address[name.size()] == ':';
}

template <class Map>
void EraseByName(Map& m, std::string_view name) {
  for (auto it = m.begin(); it != m.end();) {
    it = HasNamePrefix(it->first, name) ? m.erase(it) : std::next(it);
  }
}

// Replaces the name part of "<name>:<device>".
std::string Rename(std::string_view address, std::string_view from, std::string_view to) {
  return std::string(to) + std::string(address.substr(from.size()));
}

}  // namespace

util::Error MemoryStore::DeleteAllIdentities(const Ctx&, std::string_view phone) {
  std::lock_guard<std::mutex> lock(mu_);
  EraseByName(identities_, phone);
  return {};
}

util::Error MemoryStore::DeleteIdentity(const Ctx&, std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = identities_.find(address); it != identities_.end()) identities_.erase(it);
  return {};
}

util::Result<bool> MemoryStore::IsTrustedIdentity(const Ctx&, std::string_view address, const Key32& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = identities_.find(address);
  return it == identities_.end() || it->second == key;
}

util::Error MemoryStore::PutIdentity(const Ctx&, std::string_view address, const Key32& key) {
  std::lock_guard<std::mutex> lock(mu_);
  identities_.insert_or_assign(std::string(address), key);
  return {};
}

util::Error MemoryStore::DeleteAllSessions(const Ctx&, std::string_view phone) {
  std::lock_guard<std::mutex> lock(mu_);
  EraseByName(sessions_, phone);
  decoded_.clear();
  return {};
}

util::Error MemoryStore::DeleteSession(const Ctx&, std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = sessions_.find(address); it != sessions_.end()) sessions_.erase(it);
  if (auto it = decoded_.find(address); it != decoded_.end()) decoded_.erase(it);
  return {};
}

util::Result<Bytes> MemoryStore::GetSession(const Ctx&, std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(address);
  return it == sessions_.end() ? Bytes{} : it->second;
}

util::Result<bool> MemoryStore::HasSession(const Ctx&, std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.find(address) != sessions_.end();
}

util::Error MemoryStore::MigratePNToLID(const Ctx&, const types::JID& pn, const types::JID& lid) {
  std::string from = pn.SignalAddressUser(), to = lid.SignalAddressUser();
  std::lock_guard<std::mutex> lock(mu_);
  auto move_keys = [&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (HasNamePrefix(it->first, from)) {
        m.insert_or_assign(Rename(it->first, from, to), it->second);
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  };
  move_keys(sessions_);
  move_keys(identities_);
  decoded_.clear();
  for (auto it = sender_keys_.begin(); it != sender_keys_.end();) {
    if (HasNamePrefix(it->first.second, from)) {
      sender_keys_.insert_or_assign({it->first.first, Rename(it->first.second, from, to)}, it->second);
      it = sender_keys_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

util::Error MemoryStore::PutSession(const Ctx&, std::string_view address, const Bytes& session) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.insert_or_assign(std::string(address), session);
  if (auto it = decoded_.find(address); it != decoded_.end()) decoded_.erase(it);
  return {};
}

std::optional<Bytes> MemoryStore::CachedSessionRecord(const Ctx&, std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = decoded_.find(address);
  if (it == decoded_.end()) return std::nullopt;
  return it->second;
}

util::Error MemoryStore::PutSessionRecord(const Ctx&, std::string_view address, const Bytes& session,
                                          const Bytes& record) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.insert_or_assign(std::string(address), session);
  decoded_.insert_or_assign(std::string(address), record);
  return {};
}

util::Result<PreKey> MemoryStore::GenOnePreKey(const Ctx&) {
  std::lock_guard<std::mutex> lock(mu_);
  PreKey pk;
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = next_prekey_id_++;
  prekeys_[pk.KeyID] = {pk, true};
  return pk;
}

util::Result<std::vector<PreKey>> MemoryStore::GetOrGenPreKeys(const Ctx&, uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PreKey> out;
  for (const auto& [id, stored] : prekeys_) {
    if (out.size() >= count) break;
    if (!stored.uploaded) out.push_back(stored.key);
  }
  while (out.size() < count) {
    PreKey pk;
    static_cast<KeyPair&>(pk) = NewKeyPair();
    pk.KeyID = next_prekey_id_++;
    prekeys_[pk.KeyID] = {pk, false};
    out.push_back(pk);
  }
  return out;
}

util::Result<std::optional<PreKey>> MemoryStore::GetPreKey(const Ctx&, uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = prekeys_.find(id);
  if (it == prekeys_.end()) return std::optional<PreKey>{};
  return std::optional<PreKey>{it->second.key};
}

util::Error MemoryStore::MarkPreKeysAsUploaded(const Ctx&, uint32_t up_to) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, stored] : prekeys_) {
    if (id <= up_to) stored.uploaded = true;
  }
  return {};
}

util::Error MemoryStore::RemovePreKey(const Ctx&, uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  prekeys_.erase(id);
  return {};
}

util::Result<int> MemoryStore::UploadedPreKeyCount(const Ctx&) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& [id, stored] : prekeys_) n += stored.uploaded ? 1 : 0;
  return n;
}

util::Result<Bytes> MemoryStore::GetSenderKey(const Ctx&, std::string_view group, std::string_view sender) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sender_keys_.find({std::string(group), std::string(sender)});
  return it == sender_keys_.end() ? Bytes{} : it->second;
}

util::Error MemoryStore::PutSenderKey(const Ctx&, std::string_view group, std::string_view sender,
                                      const Bytes& key) {
  std::lock_guard<std::mutex> lock(mu_);
  sender_keys_[{std::string(group), std::string(sender)}] = key;
  return {};
}

std::shared_ptr<Device> NewMemoryDevice() {
  auto device = std::make_shared<Device>();
  device->NoiseKey = NewKeyPair();
  device->IdentityKey = NewKeyPair();
  uint8_t reg[4];
  util::crypto::RandomBytes(reg);
  device->RegistrationID = (uint32_t(reg[0]) << 24 | uint32_t(reg[1]) << 16 | uint32_t(reg[2]) << 8 | reg[3]);
  device->AdvSecretKey.resize(32);
  util::crypto::RandomBytes(device->AdvSecretKey);
  device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
  auto mem = std::make_shared<MemoryStore>();
  device->Identities = mem;
  device->Sessions = mem;
  device->PreKeys = mem;
  device->SenderKeys = mem;
  device->Initialized = true;
  return device;
}

}  // namespace store
