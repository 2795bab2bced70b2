// Shorthands over store::sig for the store tests and benchmarks: a session
// from a peer Device's keys, and text in and out of the ciphers.
#pragma once

#include <string>

#include "store/device.h"
#include "store/signal_session.h"

namespace store::testing {

using Ciphertext = sig::Ciphertext;

// The bundle `peer` would publish with the given one-time prekey.
inline sig::PreKeyBundle BundleOf(const Device& peer, int32_t device_id, const PreKey& one_time) {
  // The device number comes from the caller, so the bundle carries the number of the address the
  // session will be filed under. The rest is read from the peer's own keys and the one-time
  // prekey.
  sig::PreKeyBundle b;
  b.RegistrationID = peer.RegistrationID;
  b.DeviceID = device_id;
  b.PreKeyID = one_time.KeyID;
  b.PreKeyPublic = one_time.Pub;
  b.SignedPreKeyID = peer.SignedPreKey.KeyID;
  b.SignedPreKeyPublic = peer.SignedPreKey.Pub;
  // The signed prekey must already carry its signature, since it is dereferenced here.
  b.SignedPreKeySignature = *peer.SignedPreKey.Signature;
  b.IdentityKey = peer.IdentityKey.Pub;
  return b;
}

// Gives self a session towards the peer with no network in between. The peer gets no session here;
// it builds its own when it decrypts self's first message.
inline util::Error ProcessBundle(Device& self, const types::ProtocolAddress& peer_addr, const Device& peer,
                                 const PreKey& one_time) {
  return sig::ProcessBundle(util::Context::Background(), self, peer_addr, BundleOf(peer, peer_addr.DeviceID, one_time));
}

// A view, not a copy: the text must outlive the result.
inline std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Needs a session with the peer, from ProcessBundle or from a message already decrypted.
inline util::Result<Ciphertext> Encrypt(Device& self, const types::ProtocolAddress& peer, std::string_view text) {
  return sig::Encrypt(util::Context::Background(), self, peer, Span(text));
}

inline util::Result<std::string> Decrypt(Device& self, const types::ProtocolAddress& peer, const Ciphertext& ct) {
  auto plain = sig::Decrypt(util::Context::Background(), self, peer, ct);
  if (!plain.ok()) return plain.error();
  return std::string(plain->begin(), plain->end());
}

// A sender key belongs to one sender in one group, so sender and receivers must use the same pair.
struct GroupName {
  std::string group;
  types::ProtocolAddress sender;
  SenderKeyName name() const { return {group, sender}; }
};

// Run by the sender; the returned bytes are what a receiver hands to GroupProcess before its first
// GroupDecrypt.
inline util::Result<Bytes> GroupCreate(Device& self, const GroupName& g) {
  return sig::CreateSenderKeyDistribution(util::Context::Background(), self, g.name());
}

inline util::Error GroupProcess(Device& self, const GroupName& g, const Bytes& distribution) {
  return sig::ProcessSenderKeyDistribution(util::Context::Background(), self, g.name(), distribution);
}

inline util::Result<Bytes> GroupEncrypt(Device& self, const GroupName& g, std::string_view text) {
  return sig::GroupEncrypt(util::Context::Background(), self, g.name(), Span(text));
}

inline util::Result<std::string> GroupDecrypt(Device& self, const GroupName& g, const Bytes& ct) {
  auto plain = sig::GroupDecrypt(util::Context::Background(), self, g.name(), ct);
  if (!plain.ok()) return plain.error();
  return std::string(plain->begin(), plain->end());
}

}  // namespace store::testing
