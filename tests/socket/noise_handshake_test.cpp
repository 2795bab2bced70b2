// The Noise handshake's symmetric state.
#include "socket/noise_handshake.h"

#include <gtest/gtest.h>

#include "tests/expect_ok.h"
#include "tests/socket/test_support.h"
#include "util/format.h"

namespace {

using testsupport::Pattern;
using transport::NoiseHandshake;

const util::Bytes kHeader(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));

util::Bytes Concat(util::ByteView a, util::ByteView b) {
  util::Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + a.size());
  return out;
}

// Two handshake states that went through the same steps.
void StartPair(NoiseHandshake& a, NoiseHandshake& b) {
  for (auto* hs : {&a, &b}) {
    hs->Start(transport::kNoiseStartPattern, kHeader);
    ASSERT_OK(hs->MixIntoKey(Pattern(32, 9)));
  }
}

TEST(NoiseHandshake, StartSetsHashAndSaltFromThePattern) {
  NoiseHandshake hs;
  hs.Start(transport::kNoiseStartPattern, kHeader);
  util::ByteView pattern = util::AsBytes(transport::kNoiseStartPattern);
  // A 32-byte pattern serves directly as the salt and as the first hash, without being hashed
  // itself; the checks below depend on this length.
  ASSERT_EQ(pattern.size(), 32u);
  EXPECT_EQ(util::HexEncode(hs.Salt()), util::HexEncode(pattern));
  // Start then takes the header into the hash, so both sides must use the same header bytes.
  EXPECT_EQ(hs.Hash(), util::crypto::Sha256(Concat(pattern, kHeader)));
  EXPECT_EQ(hs.Counter(), 0u);

  // Any other length is hashed first.
  NoiseHandshake other;
  // These are 28 characters, so the salt becomes their SHA-256 and the header is hashed on top of
  // that.
  other.Start("Noise_XX_25519_AESGCM_SHA256", kHeader);
  auto h = util::crypto::Sha256(util::AsBytes("Noise_XX_25519_AESGCM_SHA256"));
  EXPECT_EQ(other.Salt(), h);
  EXPECT_EQ(other.Hash(), util::crypto::Sha256(Concat(h, kHeader)));
}

TEST(NoiseHandshake, EncryptDecryptKeepTranscriptsInStepAndTamperingChangesNothing) {
  // a seals, b is given the spoiled copy and c the good one. c is needed because b's counter moves
  // on even after a failed open, so b could no longer open a ciphertext sealed at counter 0.
  NoiseHandshake a, b, c;
  StartPair(a, b);
  c.Start(transport::kNoiseStartPattern, kHeader);
  ASSERT_OK(c.MixIntoKey(Pattern(32, 9)));

  util::Bytes msg = Pattern(40);
  util::Bytes ct = a.Encrypt(msg);
  // The 16 extra bytes are the GCM tag.
  EXPECT_EQ(ct.size(), msg.size() + 16);
  EXPECT_EQ(a.Counter(), 1u);

  util::Bytes tampered = ct;
  tampered[3] ^= 0x10;
  // b has not taken in any ciphertext yet, so this is also the hash that a and c had before the
  // message. It serves below to compute the hash expected after it.
  auto before = b.Hash();
  auto bad = b.Decrypt(tampered);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(util::gcm::ErrOpen()));
  EXPECT_EQ(b.Hash(), before);
  EXPECT_EQ(b.Counter(), 1u);  // the counter still advanced

  auto good = c.Decrypt(ct);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, msg);
  EXPECT_EQ(c.Hash(), a.Hash());  // the ciphertext went into both transcripts
  EXPECT_EQ(c.Hash(), util::crypto::Sha256(Concat(before, ct)));

  // Every key mix restarts the nonce counter.
  ASSERT_OK(c.MixIntoKey(Pattern(32, 1)));
  EXPECT_EQ(c.Counter(), 0u);
  EXPECT_TRUE(c.MixSharedSecretIntoKey(Pattern(32), util::Bytes(32, 0)).Message().rfind(
                  "failed to do x25519 scalar multiplication: ", 0) == 0);
}

}  // namespace
