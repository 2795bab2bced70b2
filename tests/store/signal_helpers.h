// Small drivers of the Signal-protocol library over a Device's stores, used
// by the store tests and benchmarks: session set-up from a prekey bundle,
// one-to-one and group encryption and decryption.
#pragma once

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <cstring>
#include <string>

#include "store/device.h"
#include "store/signal_context.h"
#include "store/signal_store.h"

namespace store::testing {

struct Ciphertext {
  int type = 0;  // CIPHERTEXT_SIGNAL_TYPE or CIPHERTEXT_PREKEY_TYPE
  Bytes data;
};

inline sig::PublicKey PublicKeyOf(const Key32& pub) {
  uint8_t serialized[33];
  serialized[0] = kDjbKeyType;
  std::memcpy(serialized + 1, pub.data(), 32);
  sig::PublicKey key;
  curve_decode_point(key.out(), serialized, sizeof serialized, sig::GlobalContext());
  return key;
}

// `self` builds a session with `peer` (at peer_addr) from the peer's bundle
// made of its identity, signed prekey and one-time prekey.
inline util::Error ProcessBundle(Device& self, const types::ProtocolAddress& peer_addr, const Device& peer,
                                 const PreKey& one_time) {
  sig::SignalStore store(self, util::Context::Background());
  sig::PublicKey pre = PublicKeyOf(one_time.Pub), spk = PublicKeyOf(peer.SignedPreKey.Pub),
                 ident = PublicKeyOf(peer.IdentityKey.Pub);
  sig::PreKeyBundle bundle;
  int rc = session_pre_key_bundle_create(bundle.out(), peer.RegistrationID, peer_addr.DeviceID, one_time.KeyID,
                                         pre.get(), peer.SignedPreKey.KeyID, spk.get(),
                                         peer.SignedPreKey.Signature->data(), 64, ident.get());
  if (rc != 0) return sig::CodeError(rc, "bundle");
  sig::AddressView addr(peer_addr);
  sig::SessionBuilder builder;
  rc = session_builder_create(builder.out(), store.get(), &addr.addr, sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "builder");
  rc = session_builder_process_pre_key_bundle(builder.get(), bundle.get());
  if (rc != 0) return store.Fail(rc, "process bundle");
  return {};
}

inline util::Result<Ciphertext> Encrypt(Device& self, const types::ProtocolAddress& peer_addr, std::string_view text) {
  sig::SignalStore store(self, util::Context::Background());
  sig::AddressView addr(peer_addr);
  sig::SessionCipher cipher;
  int rc = session_cipher_create(cipher.out(), store.get(), &addr.addr, sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "cipher");
  sig::CiphertextMessage msg;
  rc = session_cipher_encrypt(cipher.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), msg.out());
  if (rc != 0) return store.Fail(rc, "encrypt");
  signal_buffer* serialized = ciphertext_message_get_serialized(msg.get());
  Ciphertext out;
  out.type = ciphertext_message_get_type(msg.get());
  out.data.assign(signal_buffer_data(serialized), signal_buffer_data(serialized) + signal_buffer_len(serialized));
  return out;
}

inline util::Result<std::string> Decrypt(Device& self, const types::ProtocolAddress& peer_addr, const Ciphertext& ct) {
  sig::SignalStore store(self, util::Context::Background());
  sig::AddressView addr(peer_addr);
  sig::SessionCipher cipher;
  int rc = session_cipher_create(cipher.out(), store.get(), &addr.addr, sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "cipher");
  sig::Buffer plain;
  if (ct.type == CIPHERTEXT_PREKEY_TYPE) {
    sig::PreKeySignalMessage msg;
    rc = pre_key_signal_message_deserialize(msg.out(), ct.data.data(), ct.data.size(), sig::GlobalContext());
    if (rc != 0) return sig::CodeError(rc, "parse");
    rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), msg.get(), nullptr, plain.out());
  } else {
    sig::SignalMessage msg;
    rc = signal_message_deserialize(msg.out(), ct.data.data(), ct.data.size(), sig::GlobalContext());
    if (rc != 0) return sig::CodeError(rc, "parse");
    rc = session_cipher_decrypt_signal_message(cipher.get(), msg.get(), nullptr, plain.out());
  }
  if (rc != 0) return store.Fail(rc, "decrypt");
  return plain.str();
}

struct GroupName {
  std::string group;
  types::ProtocolAddress sender;
  signal_protocol_sender_key_name name() const {
    return {group.c_str(), group.size(), {sender.Name.c_str(), sender.Name.size(), sender.DeviceID}};
  }
};

// The sender's distribution message for its own sender key in the group.
inline util::Result<Bytes> GroupCreate(Device& self, const GroupName& g) {
  sig::SignalStore store(self, util::Context::Background());
  sig::GroupSessionBuilder builder;
  int rc = group_session_builder_create(builder.out(), store.get(), sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "group builder");
  auto name = g.name();
  sig::SenderKeyDistributionMessage msg;
  rc = group_session_builder_create_session(builder.get(), msg.out(), &name);
  if (rc != 0) return store.Fail(rc, "create group session");
  signal_buffer* b = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg.get()));
  return Bytes(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
}

inline util::Error GroupProcess(Device& self, const GroupName& g, const Bytes& distribution) {
  sig::SignalStore store(self, util::Context::Background());
  sig::SenderKeyDistributionMessage msg;
  int rc = sender_key_distribution_message_deserialize(msg.out(), distribution.data(), distribution.size(),
                                                       sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "parse distribution");
  sig::GroupSessionBuilder builder;
  rc = group_session_builder_create(builder.out(), store.get(), sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "group builder");
  auto name = g.name();
  rc = group_session_builder_process_session(builder.get(), &name, msg.get());
  if (rc != 0) return store.Fail(rc, "process distribution");
  return {};
}

inline util::Result<Bytes> GroupEncrypt(Device& self, const GroupName& g, std::string_view text) {
  sig::SignalStore store(self, util::Context::Background());
  auto name = g.name();
  sig::GroupCipher cipher;
  int rc = group_cipher_create(cipher.out(), store.get(), &name, sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "group cipher");
  sig::CiphertextMessage msg;
  rc = group_cipher_encrypt(cipher.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), msg.out());
  if (rc != 0) return store.Fail(rc, "group encrypt");
  signal_buffer* b = ciphertext_message_get_serialized(msg.get());
  return Bytes(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
}

inline util::Result<std::string> GroupDecrypt(Device& self, const GroupName& g, const Bytes& ct) {
  sig::SignalStore store(self, util::Context::Background());
  auto name = g.name();
  sig::GroupCipher cipher;
  int rc = group_cipher_create(cipher.out(), store.get(), &name, sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "group cipher");
  sig::SenderKeyMessage msg;
  rc = sender_key_message_deserialize(msg.out(), ct.data(), ct.size(), sig::GlobalContext());
  if (rc != 0) return sig::CodeError(rc, "parse group message");
  sig::Buffer plain;
  rc = group_cipher_decrypt(cipher.get(), msg.get(), nullptr, plain.out());
  if (rc != 0) return store.Fail(rc, "group decrypt");
  return plain.str();
}

}  // namespace store::testing
