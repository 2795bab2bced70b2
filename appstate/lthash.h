// The LTHash that summarises a collection: a 128-byte state read as 64
// unsigned 16-bit little-endian words. Each live value MAC contributes its
// HKDF-SHA256 expansion (info "WhatsApp Patch Integrity", 128 bytes); adding
// and removing values is word-wise addition and subtraction modulo 65536,
// so the state depends only on the set of live values, not on their order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace appstate {

using LTHashState = std::array<uint8_t, 128>;
using ByteView = std::span<const uint8_t>;

// The contribution of one value MAC.
LTHashState LTHashContribution(ByteView value_mac);

// state += contribution(mac), word by word.
void LTHashAdd(LTHashState& state, ByteView value_mac);
// state -= contribution(mac), word by word.
void LTHashSubtract(LTHashState& state, ByteView value_mac);
// Removes every MAC of `subtract`, then adds every MAC of `add`.
void LTHashSubtractThenAdd(LTHashState& state, const std::vector<ByteView>& subtract,
                           const std::vector<ByteView>& add);

}  // namespace appstate
