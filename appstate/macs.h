// The MACs that protect app state, and the value cipher.
//
//   content MAC:  HMAC-SHA512(ValueMAC; operation + 1, key id, IV and
//                 ciphertext, (key id length + 1) as 8 bytes big-endian),
//                 first 32 bytes; it is the value MAC a record carries.
//   index MAC:    HMAC-SHA256(Index; the index JSON bytes).
//   snapshot MAC: HMAC-SHA256(SnapshotMAC; LTHash, version as 8 bytes
//                 big-endian, collection name).
//   patch MAC:    HMAC-SHA256(PatchMAC; snapshot MAC, each value MAC in
//                 order, version, collection name).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "appstate/lthash.h"
#include "util/result.h"

namespace appstate {

using Hash32 = std::array<uint8_t, 32>;

enum class Operation : uint8_t { kSet = 0, kRemove = 1 };

Hash32 ContentMAC(Operation op, ByteView iv_and_ciphertext, ByteView key_id, ByteView key);
Hash32 IndexMAC(ByteView index, ByteView key);
Hash32 SnapshotMAC(const LTHashState& hash, uint64_t version, std::string_view name, ByteView key);
Hash32 PatchMAC(ByteView snapshot_mac, const std::vector<ByteView>& value_macs, uint64_t version,
                std::string_view name, ByteView key);

// AES-256-CBC decryption of iv_and_ciphertext (16-byte IV first) under key;
// the last plaintext byte tells how many bytes to drop. Fails with
// "ciphertext is shorter then block size: %d / %d", "padding is greater
// then the length: %d / %d", or when the ciphertext is not whole blocks.
util::Result<std::vector<uint8_t>> DecryptValue(ByteView key, ByteView iv_and_ciphertext);

}  // namespace appstate
