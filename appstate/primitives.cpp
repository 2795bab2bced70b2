/*
 * Runs HMAC, HKDF and AES-CBC on OpenSSL contexts that stay set up between calls, while each call
 * brings its own key. No lock is needed, because a thread reaches its own contexts through
 * Crypto(). An OpenSSL failure goes to util::Fatal and not back to the caller, so sizes have to be
 * right before the call.
 */
#include "appstate/primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "util/error.h"

namespace appstate::primitives {
namespace {

// The OpenSSL objects of one thread, fetched on first use.
struct ThreadCrypto {
  // Members are initialised in declaration order, so mac must stay above the contexts made from
  // it, and kdf above hkdf. A failed fetch leaves its contexts null, which the constructor's
  // single test then catches.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* sha256 = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_CTX* sha512 = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* hkdf = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  ThreadCrypto() {
    if (!sha256 || !sha512 || !hkdf || !cipher) util::Fatal("failed to set up OpenSSL for app state");
    // The digests are set once; each MAC then only takes its key.
    SetDigest(sha256, "SHA256");
    SetDigest(sha512, "SHA512");
  }
  static void SetDigest(EVP_MAC_CTX* ctx, const char* digest) {
    // A size of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) util::Fatal("failed to set up OpenSSL HMAC");
  }
  ~ThreadCrypto() {
    EVP_MAC_CTX_free(sha256);
    EVP_MAC_CTX_free(sha512);
    EVP_MAC_free(mac);
    EVP_KDF_CTX_free(hkdf);
    EVP_KDF_free(kdf);
    EVP_CIPHER_CTX_free(cipher);
  }
};

ThreadCrypto& Crypto() {
  // Built at a thread's first call and destroyed when the thread ends, so the reference must not
  // be handed to another thread.
  thread_local ThreadCrypto c;
  return c;
}

template <size_t N>
void Hmac(EVP_MAC_CTX* ctx, ByteView key, std::initializer_list<ByteView> parts, uint8_t (&out)[N]) {
  size_t len = 0;
  // Init restarts the context for a new message; the null parameters keep the digest chosen in the
  // constructor.
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1;
  // Parts are fed one after another, so {"ab", "c"} and {"abc"} give the same MAC: a caller that
  // must tell them apart has to put a length into the data.
  for (ByteView p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out, &len, N) == 1 && len == N;
  if (!ok) util::Fatal("HMAC failed");
}

}  // namespace

std::array<uint8_t, 32> HmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  uint8_t full[32];
  Hmac(Crypto().sha256, key, parts, full);
  std::array<uint8_t, 32> out;
  std::copy(full, full + 32, out.begin());
  return out;
}

std::array<uint8_t, 32> HmacSha512First32(ByteView key, std::initializer_list<ByteView> parts) {
  // Needs room for the whole SHA-512 output: Hmac requires the written length to equal the array
  // size, so a 32-byte array would fail, not truncate.
  uint8_t full[64];
  Hmac(Crypto().sha512, key, parts, full);
  std::array<uint8_t, 32> out;
  std::copy(full, full + 32, out.begin());
  return out;
}

void HkdfSha256(ByteView ikm, ByteView info, std::span<uint8_t> out) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // Digest, key and info are passed on each call and replace those of the call before; out.size()
  // sets how many bytes are derived.
  if (EVP_KDF_derive(Crypto().hkdf, out.data(), out.size(), params) != 1) util::Fatal("HKDF failed");
}

void Aes256CbcDecrypt(ByteView key, ByteView iv, ByteView in, uint8_t* out) {
  EVP_CIPHER_CTX* c = Crypto().cipher;
  int n = 0;
  // With padding off, Update returns all the plaintext and no Final call is needed. 48 bytes in
  // give 48 out; 40 in would give 32, which the size comparison treats as a failure.
  if (EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1 ||
      EVP_DecryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(n) != in.size()) {
    util::Fatal("aes-cbc decrypt failed");
  }
}

}  // namespace appstate::primitives
