// Curve25519 key pairs, prekeys and XEdDSA signatures of the device store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace store {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

// Key-type byte that precedes a serialized Curve25519 public key.
inline constexpr uint8_t kDjbKeyType = 0x05;

struct PreKey;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  // XEdDSA signature with this pair's private key over 0x05 || other.Pub.
  Signature64 Sign(const KeyPair& other) const;
  // XEdDSA signature with this pair's private key over the whole message.
  Signature64 SignMessage(std::span<const uint8_t> message) const;
  // A fresh key pair with the given id, signed by this pair.
  PreKey CreateSignedPreKey(uint32_t key_id) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  // Present only on a signed prekey.
  std::optional<Signature64> Signature;

  friend bool operator==(const PreKey&, const PreKey&) = default;
};

// 32 random bytes, clamped, and their public half. A failing random source
// stops the program.
KeyPair NewKeyPair();
// Priv is a copy of the bytes (no clamping); Pub is their base-point multiple.
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);

// Verifies an XEdDSA signature by a Curve25519 public key.
bool VerifySignature(const Key32& signer_pub, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

}  // namespace store
