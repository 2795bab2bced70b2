// The five keys one app-state sync key expands to: HKDF-SHA256 of the key
// data (no salt, info "WhatsApp Mutation Keys", 160 bytes), cut into 32-byte
// pieces in this order.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace appstate {

using Key32 = std::array<uint8_t, 32>;

struct ExpandedAppStateKeys {
  Key32 Index{};
  Key32 ValueEncryption{};
  Key32 ValueMAC{};
  Key32 SnapshotMAC{};
  Key32 PatchMAC{};
};

ExpandedAppStateKeys ExpandAppStateKeys(std::span<const uint8_t> key_data);

}  // namespace appstate
