#include "store/keys.h"

#include <signal/curve.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/signal_context.h"
#include "store/signal_ref.h"
#include "util/crypto.h"

namespace store {

KeyPair NewKeyPair() {
  Key32 priv;
  util::crypto::RandomBytes(priv);
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return NewKeyPairFromPrivateKey(priv);
}

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  auto pair = util::crypto::X25519KeyPair::FromPrivate(priv);
  if (!pair.ok()) util::Fatal("failed to derive a Curve25519 public key");
  KeyPair kp;
  kp.Priv = priv;
  kp.Pub = pair->pub;
  return kp;
}

Signature64 KeyPair::Sign(const KeyPair& other) const {
  uint8_t message[33];
  message[0] = kDjbKeyType;
  std::memcpy(message + 1, other.Pub.data(), 32);
  return SignMessage(message);
}

Signature64 KeyPair::SignMessage(std::span<const uint8_t> message) const {
  signal_context* ctx = sig::GlobalContext();
  sig::PrivateKey key;
  if (curve_decode_private_point(key.out(), Priv.data(), Priv.size(), ctx) != 0) {
    util::Fatal("failed to decode private key for signing");
  }
  sig::Buffer signature;
  if (curve_calculate_signature(ctx, signature.out(), key.get(), message.data(), message.size()) !=
          0 ||
      signature.size() != 64) {
    util::Fatal("failed to calculate signature");
  }
  Signature64 out;
  std::memcpy(out.data(), signature.data(), 64);
  return out;
}

PreKey KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk;
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = key_id;
  pk.Signature = Sign(pk);
  return pk;
}

bool VerifySignature(const Key32& signer_pub, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  uint8_t serialized[33];
  serialized[0] = kDjbKeyType;
  std::memcpy(serialized + 1, signer_pub.data(), 32);
  sig::PublicKey key;
  if (curve_decode_point(key.out(), serialized, sizeof serialized, sig::GlobalContext()) != 0) return false;
  return curve_verify_signature(key.get(), message.data(), message.size(), signature.data(),
                                signature.size()) == 1;
}

}  // namespace store
