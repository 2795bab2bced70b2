// Cryptographic primitives over OpenSSL 3: random bytes, SHA-256, HMAC,
// HKDF, X25519 and AES-GCM. Failures that ordinary input cannot cause (a
// failing random source, an allocation failure inside the library) stop the
// program; failures that input can cause (a bad key length, a forged tag, a
// low-order public key) are returned as errors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace util {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Standard Base64 with padding.
std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);

namespace crypto {

// Fills out from the system's cryptographic random source.
void RandomBytes(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

using Hash32 = std::array<uint8_t, 32>;

Hash32 Sha256(ByteView data);
// SHA-256 of a followed by b (without building the concatenation).
Hash32 Sha256(ByteView a, ByteView b);
Hash32 HmacSha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869) extract-and-expand producing exactly `length`
// bytes. Fails only when length exceeds 255 * 32.
Result<Bytes> Hkdf(ByteView ikm, ByteView salt, ByteView info, size_t length);

// Curve25519 key pair (raw 32-byte little-endian scalars and u-coordinates).
struct X25519KeyPair {
  Hash32 priv{};
  Hash32 pub{};
  static X25519KeyPair Generate();
  // The pair belonging to a given private key.
  static Result<X25519KeyPair> FromPrivate(ByteView priv);
};

// X25519(priv, pub). Fails on wrong lengths and when the result is all
// zeros (a low-order public key).
Result<Hash32> X25519(ByteView priv, ByteView pub);

}  // namespace crypto

namespace gcm {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// An AES-GCM cipher with a 12-byte nonce and a 16-byte tag, keyed once. Safe
// to share between tasks: each operation holds the cipher's own lock (the
// key schedule lives in reusable OpenSSL contexts).
class AESGCM {
 public:
  ~AESGCM();
  AESGCM(const AESGCM&) = delete;
  AESGCM& operator=(const AESGCM&) = delete;

  // Ciphertext followed by the tag (plaintext length + 16 bytes).
  Bytes Seal(ByteView nonce, ByteView plaintext, ByteView ad) const;
  // Same, written to out (which must hold plaintext.size() + 16 bytes).
  // Stops the program on a wrong nonce or output size.
  void SealTo(uint8_t* out, ByteView nonce, ByteView plaintext, ByteView ad) const;
  // Opens ciphertext+tag; fails with "cipher: message authentication failed"
  // on a forged or truncated input.
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView ad) const;

  size_t KeySize() const { return key_size_; }

 private:
  friend Result<std::shared_ptr<const AESGCM>> Prepare(ByteView key);
  struct Ctx;
  explicit AESGCM(size_t key_size);
  size_t key_size_;
  mutable std::mutex mu_;
  Ctx* enc_ = nullptr;
  Ctx* dec_ = nullptr;
};

using AESGCMPtr = std::shared_ptr<const AESGCM>;

// An AES-GCM cipher for a 16, 24 or 32-byte key.
Result<AESGCMPtr> Prepare(ByteView key);
// Prepare + Open.
Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad);

// The error every failed Open returns (matchable with Is).
const Error& ErrOpen();

}  // namespace gcm

namespace hkdf {

// HKDF-SHA256 producing exactly `length` bytes; a failure stops the program.
Bytes SHA256(ByteView key, ByteView salt, ByteView info, size_t length);

}  // namespace hkdf

}  // namespace util
