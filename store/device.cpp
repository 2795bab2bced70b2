#include "store/device.h"

#include <signal/curve.h>
#include <signal/ratchet.h>
#include <signal/sender_key_record.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/signal_context.h"
#include "store/signal_records.h"
#include "util/error.h"
#include "util/format.h"

namespace store {
namespace {

[[noreturn]] void NotImplemented() {
  util::Fatal("not implemented");
}

sig::PublicKey DecodePublic(const Key32& pub) {
  uint8_t serialized[33];
  serialized[0] = kDjbKeyType;
  std::memcpy(serialized + 1, pub.data(), 32);
  sig::PublicKey key;
  curve_decode_point(key.out(), serialized, sizeof serialized, sig::GlobalContext());
  return key;
}

sig::PrivateKey DecodePrivate(const Key32& priv) {
  sig::PrivateKey key;
  curve_decode_private_point(key.out(), priv.data(), priv.size(), sig::GlobalContext());
  return key;
}

sig::KeyPairRef LibraryKeyPair(const KeyPair& kp) {
  sig::PublicKey pub = DecodePublic(kp.Pub);
  sig::PrivateKey priv = DecodePrivate(kp.Priv);
  sig::KeyPairRef pair;
  if (!pub || !priv || ec_key_pair_create(pair.out(), pub.get(), priv.get()) != 0) return {};
  return pair;
}

std::string SenderText(const SenderKeyName& name) { return name.Sender.String(); }

}  // namespace

types::JID Device::GetJID() const {
  std::lock_guard<std::mutex> lock(id_mu_);
  return ID ? *ID : types::JID{};
}

std::optional<types::JID> Device::GetID() const {
  std::lock_guard<std::mutex> lock(id_mu_);
  return ID;
}

types::JID Device::GetLID() const {
  std::lock_guard<std::mutex> lock(id_mu_);
  return LID;
}

void Device::SetID(std::optional<types::JID> id) {
  std::lock_guard<std::mutex> lock(id_mu_);
  ID = std::move(id);
}

void Device::SetLID(types::JID lid) {
  std::lock_guard<std::mutex> lock(id_mu_);
  LID = std::move(lid);
}

util::Error Device::Save(const Ctx& ctx) {
  if (!Container) return util::Error::New("device has no container");
  return Container->PutDevice(ctx, *this);
}

util::Error Device::Delete(const Ctx& ctx) {
  if (!Container) return util::Error::New("device has no container");
  if (util::Error err = Container->DeleteDevice(ctx, *this); !err.ok()) return err;
  std::lock_guard<std::mutex> lock(id_mu_);
  ID.reset();
  LID = types::JID{};
  return {};
}

// ---- Signal-protocol store adapter ----

void Device::ContainsPreKey(uint32_t) { NotImplemented(); }
void Device::ContainsSignedPreKey(uint32_t) { NotImplemented(); }
void Device::DeleteAllSessions(std::string_view) { NotImplemented(); }
void Device::DeleteSession(const types::ProtocolAddress&) { NotImplemented(); }
void Device::GetSubDeviceSessions(std::string_view) { NotImplemented(); }
void Device::LoadSignedPreKeys() { NotImplemented(); }
void Device::RemoveSignedPreKey(uint32_t) { NotImplemented(); }
void Device::StorePreKey(uint32_t) { NotImplemented(); }
void Device::StoreSignedPreKey(uint32_t) { NotImplemented(); }

util::Result<bool> Device::ContainsSession(const Ctx& ctx, const types::ProtocolAddress& address) {
  auto has = Sessions->HasSession(ctx, address.String());
  if (!has.ok())
    return util::Wrap(has.error(), "failed to check if store has session for {}", address.String());
  return *has;
}

sig::IdentityKeyPairRef Device::GetIdentityKeyPair() const {
  sig::PublicKey pub = DecodePublic(IdentityKey.Pub);
  sig::PrivateKey priv = DecodePrivate(IdentityKey.Priv);
  sig::IdentityKeyPairRef pair;
  if (pub && priv) ratchet_identity_key_pair_create(pair.out(), pub.get(), priv.get());
  return pair;
}

util::Result<bool> Device::IsTrustedIdentity(const Ctx& ctx, const types::ProtocolAddress& address,
                                             const Key32& key) {
  auto trusted = Identities->IsTrustedIdentity(ctx, address.String(), key);
  if (!trusted.ok()) {
    return util::Wrap(trusted.error(), "failed to check if {}'s identity is trusted",
                      address.String());
  }
  return *trusted;
}

util::Result<sig::PreKeyRecord> Device::LoadPreKey(const Ctx& ctx, uint32_t id) {
  auto pk = PreKeys->GetPreKey(ctx, id);
  if (!pk.ok()) return util::Wrap(pk.error(), "failed to load prekey {}", id);
  if (!pk->has_value()) return sig::PreKeyRecord{};
  sig::KeyPairRef pair = LibraryKeyPair(**pk);
  sig::PreKeyRecord record;
  if (!pair || session_pre_key_create(record.out(), (*pk)->KeyID, pair.get()) != 0) {
    return util::Wrap(util::Error::New("invalid key"), "failed to load prekey {}", id);
  }
  return record;
}

util::Result<Bytes> Device::LoadSenderKeySerialized(const Ctx& ctx, const SenderKeyName& name) {
  std::string sender = SenderText(name);
  auto raw = SenderKeys->GetSenderKey(ctx, name.GroupID, sender);
  if (!raw.ok())
    return util::Wrap(raw.error(), "failed to load sender key from {} for {}", sender,
                      name.GroupID);
  if (raw->empty()) return Bytes{};
  auto decoded = sig::SenderKeyRecordFromJSON({reinterpret_cast<const char*>(raw->data()), raw->size()});
  if (!decoded.ok()) {
    return util::Wrap(decoded.error(), "failed to deserialize sender key from {} for {}", sender,
                      name.GroupID);
  }
  return std::move(*decoded);
}

util::Result<sig::SenderKeyRecord> Device::LoadSenderKey(const Ctx& ctx, const SenderKeyName& name) {
  auto serialized = LoadSenderKeySerialized(ctx, name);
  if (!serialized.ok()) return serialized.error();
  sig::SenderKeyRecord record;
  int rc = serialized->empty()
               ? sender_key_record_create(record.out(), sig::GlobalContext())
               : sender_key_record_deserialize(record.out(), serialized->data(), serialized->size(),
                                               sig::GlobalContext());
  if (rc != 0) {
    return util::Wrap(sig::CodeError(rc, "invalid record"),
                      "failed to deserialize sender key from {} for {}", SenderText(name),
                      name.GroupID);
  }
  return record;
}

util::Result<Bytes> Device::LoadSessionSerialized(const Ctx& ctx, const types::ProtocolAddress& address) {
  const std::string name = address.String();
  if (auto cached = Sessions->CachedSessionRecord(ctx, name)) return std::move(*cached);
  const uint64_t token = Sessions->SessionCacheToken();
  auto raw = Sessions->GetSession(ctx, name);
  if (!raw.ok()) return util::Wrap(raw.error(), "failed to load session with {}", name);
  if (raw->empty()) return Bytes{};
  auto decoded = sig::SessionRecordFromJSON({reinterpret_cast<const char*>(raw->data()), raw->size()});
  if (!decoded.ok()) {
    return util::Wrap(decoded.error(), "failed to deserialize session with {}", name);
  }
  Sessions->OfferSessionRecord(ctx, name, token, *decoded);
  return std::move(*decoded);
}

util::Result<sig::SessionRecord> Device::LoadSession(const Ctx& ctx, const types::ProtocolAddress& address) {
  auto serialized = LoadSessionSerialized(ctx, address);
  if (!serialized.ok()) return serialized.error();
  sig::SessionRecord record;
  int rc = serialized->empty()
               ? session_record_create(record.out(), nullptr, sig::GlobalContext())
               : session_record_deserialize(record.out(), serialized->data(), serialized->size(),
                                            sig::GlobalContext());
  if (rc != 0) {
    return util::Wrap(sig::CodeError(rc, "invalid record"), "failed to deserialize session with {}",
                      address.String());
  }
  return record;
}

sig::SignedPreKeyRecord Device::LoadSignedPreKey(uint32_t id) const {
  if (id != SignedPreKey.KeyID) return {};
  sig::KeyPairRef pair = LibraryKeyPair(SignedPreKey);
  Signature64 signature{};
  if (SignedPreKey.Signature) signature = *SignedPreKey.Signature;
  sig::SignedPreKeyRecord record;
  if (!pair ||
      session_signed_pre_key_create(record.out(), id, 0, pair.get(), signature.data(), signature.size()) != 0) {
    return {};
  }
  return record;
}

util::Error Device::RemovePreKey(const Ctx& ctx, uint32_t id) {
  if (util::Error err = PreKeys->RemovePreKey(ctx, id); !err.ok())
    return util::Wrap(err, "failed to remove prekey {}", id);
  return {};
}

util::Error Device::SaveIdentity(const Ctx& ctx, const types::ProtocolAddress& address, const Key32& key) {
  if (util::Error err = Identities->PutIdentity(ctx, address.String(), key); !err.ok()) {
    return util::Wrap(err, "failed to save identity of {}", address.String());
  }
  return {};
}

util::Error Device::StoreSenderKeySerialized(const Ctx& ctx, const SenderKeyName& name,
                                             std::span<const uint8_t> serialized) {
  std::string sender = SenderText(name);
  auto encoded = sig::SenderKeyRecordToJSON(serialized);
  if (!encoded.ok()) {
    return util::Wrap(encoded.error(), "failed to store sender key from {} for {}", sender,
                      name.GroupID);
  }
  Bytes bytes(encoded->begin(), encoded->end());
  if (util::Error err = SenderKeys->PutSenderKey(ctx, name.GroupID, sender, bytes); !err.ok()) {
    return util::Wrap(err, "failed to store sender key from {} for {}", sender, name.GroupID);
  }
  return {};
}

util::Error Device::StoreSenderKey(const Ctx& ctx, const SenderKeyName& name, sender_key_record* record) {
  sig::Buffer buf;
  int rc = sender_key_record_serialize(buf.out(), record);
  if (rc != 0) {
    return util::Wrap(sig::CodeError(rc, "failed to serialize record"),
                      "failed to store sender key from {} for {}", SenderText(name), name.GroupID);
  }
  return StoreSenderKeySerialized(ctx, name, buf.span());
}

util::Error Device::StoreSessionSerialized(const Ctx& ctx, const types::ProtocolAddress& address,
                                           std::span<const uint8_t> serialized) {
  auto encoded = sig::SessionRecordToJSON(serialized);
  if (!encoded.ok())
    return util::Wrap(encoded.error(), "failed to store session with {}", address.String());
  Bytes bytes(encoded->begin(), encoded->end());
  if (util::Error err = Sessions->PutSessionRecord(ctx, address.String(), bytes,
                                                   Bytes(serialized.begin(), serialized.end()));
      !err.ok()) {
    return util::Wrap(err, "failed to store session with {}", address.String());
  }
  return {};
}

util::Error Device::StoreSession(const Ctx& ctx, const types::ProtocolAddress& address, session_record* record) {
  sig::Buffer buf;
  int rc = session_record_serialize(buf.out(), record);
  if (rc != 0) {
    return util::Wrap(sig::CodeError(rc, "failed to serialize record"),
                      "failed to store session with {}", address.String());
  }
  return StoreSessionSerialized(ctx, address, buf.span());
}

}  // namespace store
