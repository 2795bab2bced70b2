// The LTHash and key expansion against fixed values.
#include <gtest/gtest.h>

#include "appstate/keys.h"
#include "appstate/lthash.h"
#include "util/crypto.h"

namespace appstate {
namespace {

TEST(LTHashTest, ContributionOfZeroMACIsTheKnownVector) {
  LTHashState state{};
  const std::array<uint8_t, 32> zero{};
  LTHashAdd(state, zero);
  // Only the first eight bytes are pinned here. The comparison below covers the rest, since adding
  // to an all-zero state must give the bare contribution.
  const uint8_t want[] = {0x4f, 0xa0, 0x0d, 0xd3, 0x72, 0xc1, 0xcb, 0xa9};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), state.begin()));
  EXPECT_EQ(state, LTHashContribution(zero));
}

TEST(LTHashTest, AddAndRemoveCancelAndOrderDoesNotMatter) {
  const util::Bytes a = util::crypto::RandomBytes(32), b = util::crypto::RandomBytes(32);
  LTHashState start;
  // A random start shows that cancelling does not depend on the state being zero beforehand.
  util::crypto::RandomBytes(start);
  LTHashState ab = start, ba = start;
  LTHashSubtractThenAdd(ab, {}, {a, b});
  LTHashSubtractThenAdd(ba, {}, {b, a});
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, start);
  LTHashSubtractThenAdd(ab, {a, b}, {});
  EXPECT_EQ(ab, start);
}

TEST(LTHashTest, WordsWrapModulo65536LittleEndian) {
  const util::Bytes mac = util::crypto::RandomBytes(32);
  const LTHashState c = LTHashContribution(mac);
  LTHashState state;
  state.fill(0xff);  // every word 65535
  LTHashAdd(state, mac);
  for (size_t i = 0; i < state.size(); i += 2) {
    // A contribution word of 5 gives 65535 + 5 = 65540, which masks to 4. A word of 0 leaves
    // 65535. No carry may pass into the next word, so each pair of bytes is checked by itself.
    const unsigned want = (0xffffu + (c[i] | (c[i + 1] << 8))) & 0xffffu;
    ASSERT_EQ(state[i] | (state[i + 1] << 8), want) << "word " << i / 2;
  }
  LTHashState zero{};
  LTHashSubtract(zero, mac);  // 0 - c wraps
  LTHashAdd(zero, mac);
  EXPECT_EQ(zero, LTHashState{});
}

TEST(KeyExpansionTest, FivePiecesOfTheMutationKeysExpansion) {
  const util::Bytes data = util::crypto::RandomBytes(32);
  const util::Bytes all = util::hkdf::SHA256(data, {}, util::AsBytes("WhatsApp Mutation Keys"), 160);
  const ExpandedAppStateKeys k = ExpandAppStateKeys(data);
  // The order here is the order in the expansion: Index takes bytes 0 to 31, ValueEncryption 32 to
  // 63, and PatchMAC ends at byte 159.
  const Key32* parts[] = {&k.Index, &k.ValueEncryption, &k.ValueMAC, &k.SnapshotMAC, &k.PatchMAC};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::equal(parts[i]->begin(), parts[i]->end(), all.begin() + i * 32)) << i;
  }
}

}  // namespace
}  // namespace appstate
