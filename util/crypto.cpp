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

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A pointer OpenSSL accepts for an empty input (some calls reject null).
const uint8_t* Ptr(ByteView v) {
  static const uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

}  // namespace

namespace crypto {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    Fatal("failed to read from the cryptographic random source");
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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, Ptr(a), a.size());
  SHA256_Update(&ctx, Ptr(b), b.size());
  SHA256_Final(out.data(), &ctx);
#pragma GCC diagnostic pop
  return out;
}

Hash32 HmacSha256(ByteView key, ByteView data) {
  Hash32 out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), Ptr(key), static_cast<int>(key.size()), Ptr(data), data.size(),
            out.data(), &len) ||
      len != out.size()) {
    Fatal("HMAC-SHA256 failed");
  }
  return out;
}

Result<Bytes> Hkdf(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  if (length > 255 * 32) return Error::New("hkdf: entropy limit reached");
  // Extract: an absent salt acts as 32 zero bytes, which HMAC's key padding
  // makes identical to an empty key.
  Hash32 prk = HmacSha256(salt, ikm);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  Bytes out;
  out.reserve(length);
  Bytes block;
  Hash32 t{};
  size_t t_len = 0;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + t_len);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HmacSha256(prk, block);
    t_len = t.size();
    size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  return out;
}

namespace {

EVP_PKEY* NewPrivate(ByteView priv) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

}  // namespace

X25519KeyPair X25519KeyPair::Generate() {
  Hash32 priv;
  RandomBytes(std::span<uint8_t>(priv));
  auto kp = FromPrivate(priv);
  if (!kp.ok()) Fatal("failed to derive an X25519 public key");
  return *kp;
}

Result<X25519KeyPair> X25519KeyPair::FromPrivate(ByteView priv) {
  if (priv.size() != 32) {
    return Errorf("bad X25519 private key length %d", priv.size());
  }
  EVP_PKEY* key = NewPrivate(priv);
  if (!key) return Error::New("invalid X25519 private key");
  X25519KeyPair kp;
  // Keep the scalar as given; X25519 clamps it on every use.
  std::memcpy(kp.priv.data(), priv.data(), 32);
  size_t len = kp.pub.size();
  int ok = EVP_PKEY_get_raw_public_key(key, kp.pub.data(), &len);
  EVP_PKEY_free(key);
  if (ok != 1 || len != 32) return Error::New("failed to derive X25519 public key");
  return kp;
}

Result<Hash32> X25519(ByteView priv, ByteView pub) {
  if (priv.size() != 32) return Errorf("bad scalar length: %d, expected %d", priv.size(), 32);
  if (pub.size() != 32) return Errorf("bad point length: %d, expected %d", pub.size(), 32);
  EVP_PKEY* mine = NewPrivate(priv);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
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
  if (err) return err;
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
  if (enc_) EVP_CIPHER_CTX_free(enc_->c);
  if (dec_) EVP_CIPHER_CTX_free(dec_->c);
  delete enc_;
  delete dec_;
}

void AESGCM::SealTo(uint8_t* out, ByteView nonce, ByteView plaintext, ByteView ad) const {
  if (nonce.size() != kNonceSize) Fatal("crypto/cipher: incorrect nonce length given to GCM");
  std::lock_guard<std::mutex> lk(mu_);
  EVP_CIPHER_CTX* c = enc_->c;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) Fatal("GCM seal failed");
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    Fatal("GCM seal failed");
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    Fatal("GCM seal failed");
  }
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1) Fatal("GCM seal failed");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    Fatal("GCM seal failed");
  }
}

Bytes AESGCM::Seal(ByteView nonce, ByteView plaintext, ByteView ad) const {
  Bytes out(plaintext.size() + kTagSize);
  SealTo(out.data(), nonce, plaintext, ad);
  return out;
}

Result<Bytes> AESGCM::Open(ByteView nonce, ByteView ciphertext, ByteView ad) const {
  if (nonce.size() != kNonceSize) return Error::New("crypto/cipher: incorrect nonce length given to GCM");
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
      return Errorf("failed to initialize AES cipher: %w",
                    Error::New(Sprintf("crypto/aes: invalid key size %d", key.size())));
  }
  std::shared_ptr<AESGCM> g(new AESGCM(key.size()));
  g->enc_ = new AESGCM::Ctx{EVP_CIPHER_CTX_new()};
  g->dec_ = new AESGCM::Ctx{EVP_CIPHER_CTX_new()};
  if (!g->enc_->c || !g->dec_->c ||
      EVP_EncryptInit_ex(g->enc_->c, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(g->dec_->c, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(g->enc_->c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(g->dec_->c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return Errorf("failed to initialize GCM: %w", Error::New("OpenSSL GCM setup failed"));
  }
  return AESGCMPtr(std::move(g));
}

Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad) {
  auto g = Prepare(key);
  if (!g.ok()) return g.error();
  return (*g)->Open(nonce, ciphertext, ad);
}

}  // namespace gcm

namespace hkdf {

Bytes SHA256(ByteView key, ByteView salt, ByteView info, size_t length) {
  auto out = crypto::Hkdf(key, salt, info, length);
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", Sprintf("failed to expand key: %w", out.error()).c_str());
    std::abort();
  }
  if (out->size() != length) {
    std::fprintf(stderr, "%s\n",
                 Sprintf("didn't read enough bytes (got %d, wanted %d)", out->size(), length).c_str());
    std::abort();
  }
  return std::move(out).value();
}

}  // namespace hkdf

}  // namespace util
