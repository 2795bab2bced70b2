/*
 * Wraps OpenSSL calls in functions over byte views and builds the higher layers from the lower:
 * Hkdf chains HmacSha256, hkdf::SHA256 turns an Hkdf error into a program stop, and Decrypt is
 * Prepare followed by Open. Prepare keys one encrypting and one decrypting context for each
 * AESGCM; SealTo and Open then restart them with just a nonce, under the cipher's mutex. The
 * X25519 functions create their OpenSSL key objects per call and free them before returning.
 */
#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/format.h"

namespace util {

namespace {

// A pointer OpenSSL accepts for an empty input (some calls reject null).
const uint8_t* Ptr(ByteView v) {
  static const uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

}  // namespace

std::string Base64Encode(ByteView data) {
  // Each started group of 3 bytes becomes 4 characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Ptr(data),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict standard Base64: padding required, no white space, and the error
// names the first offending input byte.
Result<Bytes> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this check, skips the loop and decodes to no bytes.
  if (text.size() % 4 != 0) return NewError("illegal base64 data: length {}", text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group. Anywhere else '=' falls
      // through to value(), gets -1 and is reported at its own index.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = value(c);
      // The pad test rejects data after padding: in "AB=C" the 'C' is valid by itself, but pad is
      // already 1, so the error names byte 3.
      if (v[k] < 0 || pad) return NewError("illegal base64 data at input byte {}", i + k);
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte. "TWE=" gives 19, 22, 4,
    // 0, so n is 0x4D6100 and the two bytes 0x4D 0x61 ("Ma") are kept.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

namespace crypto {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    util::Fatal("failed to read from the cryptographic random source");
  }
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomBytes(std::span<uint8_t>(b));
  return b;
}

Hash32 Sha256(ByteView data) {
  Hash32 out;
  SHA256(Ptr(data), data.size(), out.data());
  return out;
}

Hash32 Sha256(ByteView a, ByteView b) {
  Hash32 out;
  SHA256_CTX ctx;
  // The low-level SHA-256 calls avoid a provider fetch per hash; they are
  // deprecated in OpenSSL 3 but remain the fastest path for short inputs.
#if defined(_MSC_VER) && !defined(__clang__)
#pragma warning(push)
#pragma warning(disable : 4996)  // deprecated declaration
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, Ptr(a), a.size());
  SHA256_Update(&ctx, Ptr(b), b.size());
  SHA256_Final(out.data(), &ctx);
#if defined(_MSC_VER) && !defined(__clang__)
#pragma warning(pop)
#else
#pragma GCC diagnostic pop
#endif
  return out;
}

Hash32 HmacSha256(ByteView key, ByteView data) {
  Hash32 out;
  unsigned int len = 0;
  // The length check confirms that the digest filled the whole array, so no caller sees a partly
  // written result.
  if (!HMAC(EVP_sha256(), Ptr(key), static_cast<int>(key.size()), Ptr(data), data.size(),
            out.data(), &len) ||
      len != out.size()) {
    util::Fatal("HMAC-SHA256 failed");
  }
  return out;
}

Result<Bytes> Hkdf(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes (8160) can
  // be made before it would wrap.
  if (length > 255 * 32) return Error::New("hkdf: entropy limit reached");
  // Extract: an absent salt acts as 32 zero bytes, which HMAC's key padding
  // makes identical to an empty key.
  Hash32 prk = HmacSha256(salt, ikm);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  Bytes out;
  out.reserve(length);
  Bytes block;
  Hash32 t{};
  // Zero for the first round, so T(0) enters the first block as an empty string and not as 32 zero
  // bytes.
  size_t t_len = 0;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + t_len);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HmacSha256(prk, block);
    t_len = t.size();
    // The last block is cut to fit: for length 42 the first round adds 32 bytes and the second
    // adds 10.
    size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  return out;
}

namespace {

// The caller owns the returned key and must release it with EVP_PKEY_free; null means OpenSSL
// refused the input.
EVP_PKEY* NewPrivate(ByteView priv) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

}  // namespace

X25519KeyPair X25519KeyPair::Generate() {
  Hash32 priv;
  RandomBytes(std::span<uint8_t>(priv));
  auto kp = FromPrivate(priv);
  if (!kp.ok()) util::Fatal("failed to derive an X25519 public key");
  return *kp;
}

Result<X25519KeyPair> X25519KeyPair::FromPrivate(ByteView priv) {
  // Must come before the memcpy below, which reads 32 bytes whatever the size of the view.
  if (priv.size() != 32) {
    return util::NewError("bad X25519 private key length {}", priv.size());
  }
  EVP_PKEY* key = NewPrivate(priv);
  if (!key) return Error::New("invalid X25519 private key");
  X25519KeyPair kp;
  // Keep the scalar as given; X25519 clamps it on every use.
  std::memcpy(kp.priv.data(), priv.data(), 32);
  size_t len = kp.pub.size();
  int ok = EVP_PKEY_get_raw_public_key(key, kp.pub.data(), &len);
  // Freed before the result is checked, so both the error and the success path release the key.
  EVP_PKEY_free(key);
  if (ok != 1 || len != 32) return Error::New("failed to derive X25519 public key");
  return kp;
}

Result<Hash32> X25519(ByteView priv, ByteView pub) {
  if (priv.size() != 32)
    return util::NewError("bad scalar length: {}, expected {}", priv.size(), 32);
  if (pub.size() != 32) return util::NewError("bad point length: {}, expected {}", pub.size(), 32);
  EVP_PKEY* mine = NewPrivate(priv);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  // Failures are collected in err instead of returned at once, so each path reaches the shared
  // cleanup below. The OpenSSL free functions accept null, which covers a key or ctx that was
  // never created.
  Error err;
  Hash32 out{};
  EVP_PKEY_CTX* ctx = nullptr;
  if (!mine || !theirs) {
    err = Error::New("invalid X25519 key");
  } else {
    ctx = EVP_PKEY_CTX_new(mine, nullptr);
    size_t len = out.size();
    // OpenSSL refuses an all-zero shared secret, which is exactly the
    // low-order-point check X25519 users need.
    if (!ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, theirs) != 1 ||
        EVP_PKEY_derive(ctx, out.data(), &len) != 1 || len != 32) {
      err = Error::New("bad input point: low order point");
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  if (!err.ok()) return err;
  return out;
}

}  // namespace crypto

namespace gcm {

const Error& ErrOpen() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

struct AESGCM::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
};

AESGCM::AESGCM(size_t key_size) : key_size_(key_size) {}

AESGCM::~AESGCM() {
  // Prepare can drop a half-built cipher, so either wrapper may still be null here; the test
  // guards the dereference, while OpenSSL itself accepts a null context.
  if (enc_) EVP_CIPHER_CTX_free(enc_->c);
  if (dec_) EVP_CIPHER_CTX_free(dec_->c);
  delete enc_;
  delete dec_;
}

// The caller must never repeat a nonce under the same key, as GCM loses both secrecy and
// authenticity then; no record of used nonces is kept here.
void AESGCM::SealTo(uint8_t* out, ByteView nonce, ByteView plaintext, ByteView ad) const {
  if (nonce.size() != kNonceSize) util::Fatal("crypto/cipher: incorrect nonce length given to GCM");
  std::lock_guard<std::mutex> lk(mu_);
  EVP_CIPHER_CTX* c = enc_->c;
  int len = 0;
  // Null cipher and key keep the ones Prepare installed, so only the nonce changes and the key
  // schedule is not rebuilt.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
    util::Fatal("GCM seal failed");
  // A null output pointer marks the input as additional data, which GCM requires before any
  // plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    util::Fatal("GCM seal failed");
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    util::Fatal("GCM seal failed");
  }
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1) util::Fatal("GCM seal failed");
  // The tag exists only after the final call. It follows the ciphertext directly: 5 bytes of
  // plaintext fill out[0..4] and the tag out[5..20].
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    util::Fatal("GCM seal failed");
  }
}

Bytes AESGCM::Seal(ByteView nonce, ByteView plaintext, ByteView ad) const {
  Bytes out(plaintext.size() + kTagSize);
  SealTo(out.data(), nonce, plaintext, ad);
  return out;
}

Result<Bytes> AESGCM::Open(ByteView nonce, ByteView ciphertext, ByteView ad) const {
  if (nonce.size() != kNonceSize) return Error::New("crypto/cipher: incorrect nonce length given to GCM");
  // Input too short to hold a tag gets the same error as a forged one, so callers need only one
  // match.
  if (ciphertext.size() < kTagSize) return ErrOpen();
  size_t n = ciphertext.size() - kTagSize;
  Bytes out(n);
  std::lock_guard<std::mutex> lk(mu_);
  EVP_CIPHER_CTX* c = dec_->c;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return ErrOpen();
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return ErrOpen();
  }
  if (n > 0 && EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) {
    return ErrOpen();
  }
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, the bytes in out are unverified. The cast only satisfies the control call's
  // non-const pointer; the tag is just read.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(ciphertext.data() + n)) != 1) {
    return ErrOpen();
  }
  uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(c, scratch, &len) != 1) {
    // Never hand back unauthenticated plaintext.
    std::memset(out.data(), 0, out.size());
    return ErrOpen();
  }
  return out;
}

Result<AESGCMPtr> Prepare(ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default:
      return util::Wrap(Error::New(fmt::format("crypto/aes: invalid key size {}", key.size())),
                        "failed to initialize AES cipher");
  }
  // Owned by the shared_ptr before the contexts are created, so an early return below frees
  // whatever exists. Plain new is needed because the constructor is private and open only to this
  // friend, which rules out make_shared.
  std::shared_ptr<AESGCM> g(new AESGCM(key.size()));
  g->enc_ = new AESGCM::Ctx{EVP_CIPHER_CTX_new()};
  g->dec_ = new AESGCM::Ctx{EVP_CIPHER_CTX_new()};
  // Order matters: the cipher is chosen first because the nonce length is a setting of that
  // cipher, and no nonce is supplied until SealTo or Open.
  if (!g->enc_->c || !g->dec_->c ||
      EVP_EncryptInit_ex(g->enc_->c, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(g->dec_->c, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(g->enc_->c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(g->dec_->c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return util::Wrap(Error::New("OpenSSL GCM setup failed"), "failed to initialize GCM");
  }
  return AESGCMPtr(std::move(g));
}

// Sets up the key again on each call; for many messages under one key, keep the result of Prepare
// and call Open on it.
Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad) {
  auto g = Prepare(key);
  if (!g.ok()) return g.error();
  return (*g)->Open(nonce, ciphertext, ad);
}

}  // namespace gcm

namespace hkdf {

Bytes SHA256(ByteView key, ByteView salt, ByteView info, size_t length) {
  auto out = crypto::Hkdf(key, salt, info, length);
  // Reached when length is over 8160, so callers must pass a length they control and not one taken
  // from input.
  if (!out.ok()) Fatal(fmt::format("failed to expand key: {}", out.error()));
  if (out->size() != length) {
    Fatal(fmt::format("didn't read enough bytes (got {}, wanted {})", out->size(), length));
  }
  return std::move(out).value();
}

}  // namespace hkdf

}  // namespace util
