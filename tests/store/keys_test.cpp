/*
 * Checks how key pairs are made, how a public half is derived from a private one, and how prekeys
 * are signed. Fresh pairs must be clamped, while a private key passed in keeps its bytes and is
 * checked against a fixed vector. The signature test rebuilds the signed message by hand and
 * damages one input at a time.
 */
#include "store/keys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace store {
namespace {

TEST(KeysTest, NewKeyPairIsClampedAndDerivesPublicHalf) {
  for (int i = 0; i < 8; i++) {
    KeyPair kp = NewKeyPair();
    // Clamping fixes five bits: the low three of byte 0 and the top two of byte 31. An unclamped
    // random key would pass one round in 32, hence several rounds.
    EXPECT_EQ(kp.Priv[0] & 7, 0);
    EXPECT_EQ(kp.Priv[31] & 128, 0);
    EXPECT_EQ(kp.Priv[31] & 64, 64);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv).Pub, kp.Pub);
  }
  EXPECT_NE(NewKeyPair().Priv, NewKeyPair().Priv);
}

TEST(KeysTest, FromPrivateKeyKeepsBytesUnclampedAndMatchesX25519) {
  Key32 priv;
  // Byte 0 is 0xff, whose low three bits are set, so clamping the stored key would change it.
  for (int i = 0; i < 32; i++) priv[i] = static_cast<uint8_t>(0xff - i);
  KeyPair kp = NewKeyPairFromPrivateKey(priv);
  EXPECT_EQ(kp.Priv, priv);
  // RFC 7748 test vector 1 (Alice): private a546e3...c4 → public 8520f0...6a.
  const uint8_t a_priv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                              0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                              0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const uint8_t a_pub[32] = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                             0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                             0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  Key32 p;
  std::copy(std::begin(a_priv), std::end(a_priv), p.begin());
  KeyPair alice = NewKeyPairFromPrivateKey(p);
  EXPECT_TRUE(std::equal(alice.Pub.begin(), alice.Pub.end(), a_pub));
}

TEST(KeysTest, SignatureVerifiesWithLibraryAndTamperingFails) {
  KeyPair identity = NewKeyPair();
  PreKey spk = identity.CreateSignedPreKey(1);
  ASSERT_TRUE(spk.Signature.has_value());
  EXPECT_EQ(spk.KeyID, 1u);
  uint8_t message[33];
  // The signature covers 33 bytes: the key type, then the 32-byte public key.
  message[0] = kDjbKeyType;
  std::copy(spk.Pub.begin(), spk.Pub.end(), message + 1);
  EXPECT_TRUE(VerifySignature(identity.Pub, message, *spk.Signature));

  Signature64 tampered = *spk.Signature;
  tampered[10] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, message, tampered));
  message[5] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, message, *spk.Signature));
  // Flipping the same bit again restores the message, so the next check fails for the signer
  // alone.
  message[5] ^= 1;
  // Another signer's key does not verify it.
  EXPECT_FALSE(VerifySignature(NewKeyPair().Pub, message, *spk.Signature));
  // Sign of a PreKey signs with its embedded pair.
  PreKey nested = spk.CreateSignedPreKey(7);
  uint8_t nested_msg[33];
  nested_msg[0] = kDjbKeyType;
  std::copy(nested.Pub.begin(), nested.Pub.end(), nested_msg + 1);
  // Verified with the prekey's own public half, not with the identity's.
  EXPECT_TRUE(VerifySignature(spk.Pub, nested_msg, *nested.Signature));
}

}  // namespace
}  // namespace store
