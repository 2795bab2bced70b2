// The hashing primitives of app state over OpenSSL, with the algorithm
// objects fetched once per thread: HMAC over several parts without joining
// them, HKDF-SHA256 without salt, and AES-256-CBC decryption. Thousands of
// mutations per patch make the fetches the largest cost otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace appstate::primitives {

using ByteView = std::span<const uint8_t>;

std::array<uint8_t, 32> HmacSha256(ByteView key, std::initializer_list<ByteView> parts);
// The first 32 bytes of HMAC-SHA512.
std::array<uint8_t, 32> HmacSha512First32(ByteView key, std::initializer_list<ByteView> parts);
// HKDF-SHA256 with an empty salt, filling out.
void HkdfSha256(ByteView ikm, ByteView info, std::span<uint8_t> out);
// AES-256-CBC without padding removal; in.size() must be whole blocks and
// out at least as large. key 32 bytes, iv 16.
void Aes256CbcDecrypt(ByteView key, ByteView iv, ByteView in, uint8_t* out);

}  // namespace appstate::primitives
