/*
 * Lays out the bytes that the content, index, snapshot and patch MACs cover, and decrypts value
 * blobs. The order and width of every field are part of the result, so any change here makes the
 * MACs differ from those of the other side. PatchMAC takes a snapshot MAC as its first input and
 * so also covers what that one was made from.
 */
#include "appstate/macs.h"

#include <algorithm>
#include <memory>

#include "appstate/primitives.h"
#include "util/crypto.h"
#include "util/error.h"

namespace appstate {
namespace {

constexpr size_t kBlock = 16;

void PutUint64BE(std::vector<uint8_t>& out, uint64_t v) {
  // Highest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Append(std::vector<uint8_t>& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(std::vector<uint8_t>& out, std::string_view s) { Append(out, util::AsBytes(s)); }

Hash32 Hmac256(ByteView key, const std::vector<uint8_t>& data) {
  return primitives::HmacSha256(key, {data});
}

}  // namespace

Hash32 ContentMAC(Operation op, ByteView iv_and_ciphertext, ByteView key_id, ByteView key) {
  // The MAC covers the operation's value plus one, so value 0 goes in as 1.
  const uint8_t op_byte = static_cast<uint8_t>(static_cast<uint8_t>(op) + 1);
  std::array<uint8_t, 8> length{};
  // Counts the operation byte and the key id: a 6-byte id gives 7, written as seven zero bytes and
  // a 7.
  uint64_t n = static_cast<uint64_t>(key_id.size()) + 1;
  for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  return primitives::HmacSha512First32(key, {ByteView(&op_byte, 1), key_id, iv_and_ciphertext, length});
}

Hash32 IndexMAC(ByteView index, ByteView key) { return primitives::HmacSha256(key, {index}); }

Hash32 SnapshotMAC(const LTHashState& hash, uint64_t version, std::string_view name, ByteView key) {
  std::vector<uint8_t> data;
  data.reserve(hash.size() + 8 + name.size());
  Append(data, hash);
  PutUint64BE(data, version);
  Append(data, name);
  return Hmac256(key, data);
}

Hash32 PatchMAC(ByteView snapshot_mac, const std::vector<ByteView>& value_macs, uint64_t version,
                std::string_view name, ByteView key) {
  std::vector<uint8_t> data;
  data.reserve(snapshot_mac.size() + value_macs.size() * 32 + 8 + name.size());
  Append(data, snapshot_mac);
  // Unlike in the LTHash, the order of the value MACs changes the result.
  for (ByteView mac : value_macs) Append(data, mac);
  PutUint64BE(data, version);
  Append(data, name);
  return Hmac256(key, data);
}

util::Result<std::vector<uint8_t>> DecryptValue(ByteView key, ByteView iv_and_ciphertext) {
  if (iv_and_ciphertext.size() < kBlock) {
    return util::NewError("ciphertext is shorter then block size: {} / {}", iv_and_ciphertext.size(),
                          kBlock);
  }
  ByteView iv = iv_and_ciphertext.first(kBlock);
  ByteView ct = iv_and_ciphertext.subspan(kBlock);
  // At least one full block is needed, because the padding is read from the last output byte
  // below.
  if (ct.size() < kBlock) {
    return util::NewError("ciphertext is shorter then block size: {} / {}", ct.size(), kBlock);
  }
  if (ct.size() % kBlock != 0) {
    return util::NewError("ciphertext is not a multiple of the block size: {} / {}", ct.size(),
                          kBlock);
  }
  if (key.size() != 32) return util::NewError("invalid AES-256 key length {}", key.size());
  std::vector<uint8_t> out(ct.size());
  primitives::Aes256CbcDecrypt(key, iv, ct, out.data());
  // The last byte tells how many bytes to cut: 32 bytes ending in 5 leave 27. The check below
  // keeps the subtraction from wrapping around.
  const size_t pad = out.back();
  if (pad > out.size()) {
    return util::NewError("padding is greater then the length: {} / {}", pad, out.size());
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace appstate
