/*
 * Checks the key derivation, key agreement and authenticated encryption helpers against published
 * vectors, then against input they must refuse. Fixed vectors catch a result that is consistent
 * with itself but incompatible with other implementations, which a round trip alone would miss.
 * Failures come back as results without a value, and the tests look at those before using any
 * output.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include "tests/socket/test_support.h"
#include "util/format.h"

namespace {

using testsupport::Hex;

TEST(Crypto, HkdfMatchesReferenceVectors) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    size_t len;
    const char* okm;
  };
  const Case cases[] = {
      // RFC 5869 test cases 1 and 3 (the second has no salt and no info).
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both entry points, the one returning a result and the one returning plain bytes, must give the
  // same output.
  for (const auto& c : cases) {
    auto out = util::crypto::Hkdf(Hex(c.ikm), Hex(c.salt), Hex(c.info), c.len);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(util::HexEncode(*out), c.okm);
    EXPECT_EQ(util::HexEncode(util::hkdf::SHA256(Hex(c.ikm), Hex(c.salt), Hex(c.info), c.len)),
              c.okm);
  }
  // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes; 8161
  // must fail.
  EXPECT_FALSE(util::crypto::Hkdf(Hex("00"), {}, {}, 255 * 32 + 1).ok());
  // Empty input key material (the end of a Noise handshake) is valid.
  EXPECT_EQ(util::crypto::Hkdf({}, Hex("01"), {}, 64)->size(), 64u);
}

TEST(Crypto, X25519MatchesReferenceVectorAndRefusesLowOrderPoints) {
  // RFC 7748, section 6.1.
  auto alice = util::crypto::X25519KeyPair::FromPrivate(
      Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(util::HexEncode(alice->pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = util::crypto::X25519(
      alice->priv, Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(util::HexEncode(*shared),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // A low-order peer point would give the same shared secret whatever the private key, so it is
  // refused, as is a key of the wrong length.
  util::Bytes zero(32, 0);
  EXPECT_FALSE(util::crypto::X25519(alice->priv, zero).ok());
  EXPECT_FALSE(util::crypto::X25519(alice->priv, Hex("0102")).ok());

  auto a = util::crypto::X25519KeyPair::Generate();
  auto b = util::crypto::X25519KeyPair::Generate();
  EXPECT_NE(a.priv, b.priv);
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  EXPECT_EQ(*util::crypto::X25519(a.priv, b.pub), *util::crypto::X25519(b.priv, a.pub));
}

TEST(Crypto, GcmSealsReferenceVectorAndRejectsTampering) {
  // AES-256-GCM with a zero key and nonce over one zero block.
  util::Bytes key(32, 0), nonce(12, 0), block(16, 0);
  auto g = util::gcm::Prepare(key);
  ASSERT_TRUE(g.ok());
  // Seal appends the 16-byte tag to the ciphertext, so one 16-byte block gives 32 bytes, or 64 hex
  // digits.
  util::Bytes ct = (*g)->Seal(nonce, block, {});
  EXPECT_EQ(util::HexEncode(ct),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  util::Bytes ad = Hex("feedface");
  util::Bytes msg = testsupport::Pattern(100);
  util::Bytes sealed = (*g)->Seal(nonce, msg, ad);
  EXPECT_EQ(*util::gcm::Decrypt(key, nonce, sealed, ad), msg);

  struct Bad {
    const char* name;
    util::Bytes ct;
    util::Bytes ad;
  };
  // The sealed text is 116 bytes: 100 of ciphertext, then the tag. Index 5 therefore damages the
  // ciphertext and the last byte damages the tag. The truncated case keeps 10 bytes, fewer than a
  // tag alone.
  util::Bytes flipped = sealed;
  flipped[5] ^= 1;
  util::Bytes bad_tag = sealed;
  bad_tag.back() ^= 0x80;
  const Bad bad[] = {
      {"flipped ciphertext", flipped, ad},
      {"flipped tag", bad_tag, ad},
      {"other additional data", sealed, Hex("feedfacf")},
      {"truncated", util::Bytes(sealed.begin(), sealed.begin() + 10), ad},
  };
  for (const auto& b : bad) {
    auto out = util::gcm::Decrypt(key, nonce, b.ct, b.ad);
    ASSERT_FALSE(out.ok()) << b.name;
    // All four kinds of damage give the same error, so a caller can test for one value.
    EXPECT_TRUE(out.error().Is(util::gcm::ErrOpen())) << b.name;
  }

  // AES takes keys of 16, 24 or 32 bytes; the 20-byte key below is refused with its length in the
  // message.
  for (size_t len : {16u, 24u}) EXPECT_TRUE(util::gcm::Prepare(util::Bytes(len, 7)).ok());
  auto bad_key = util::gcm::Prepare(util::Bytes(20, 0));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().Message(),
            "failed to initialize AES cipher: crypto/aes: invalid key size 20");
}

}  // namespace
