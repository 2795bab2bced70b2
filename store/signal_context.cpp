/*
 * Builds the one signal_context the process uses and equips it with callbacks: OpenSSL wrappers
 * that report SG_ codes and return their results in signal_buffer objects, and a pair of lock
 * functions over one recursive mutex. GlobalContext runs Create once, and Create installs the
 * callbacks before anyone gets the context. The library's Lock callback and LockLibrary both go
 * through TakeLibraryLock, so a wait on either path can trigger the test hook. The functions at
 * the end turn result codes into names and util::Error values, and get the code back out of an
 * error.
 */
#include "store/signal_context.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/error.h"
#include "util/format.h"

namespace store::sig {
namespace {

// The mutex must be recursive: a thread that holds it through LockLibrary can call into the
// library, which then locks it again through the Lock callback. Each lock needs its own unlock.
std::recursive_mutex& LibraryLock() {
  static std::recursive_mutex m;
  return m;
}

std::mutex g_wait_hook_mu;
std::shared_ptr<std::function<void()>> g_wait_hook;  // guarded by g_wait_hook_mu
// Mirrors whether g_wait_hook is set, so that the normal path can skip both the try_lock and
// g_wait_hook_mu.
std::atomic<bool> g_has_wait_hook{false};

// With no hook set this is a plain lock. With one, it tries the lock first and runs the hook only
// if that fails, just before it blocks. A thread that already owns the mutex gets it again at
// once, so nested locking does not run the hook.
void TakeLibraryLock() {
  std::recursive_mutex& m = LibraryLock();
  if (!g_has_wait_hook.load(std::memory_order_relaxed)) {
    m.lock();
    return;
  }
  if (m.try_lock()) return;
  // The hook is copied under its mutex but called after that mutex is released. It may therefore
  // call SetLibraryLockWaitHook itself, and the shared pointer keeps it alive if another thread
  // replaces it meanwhile.
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lk(g_wait_hook_mu);
    hook = g_wait_hook;
  }
  // The hook can be null here if it was removed after the flag was read.
  if (hook) (*hook)();
  m.lock();
}

void Lock(void*) { TakeLibraryLock(); }
void Unlock(void*) { LibraryLock().unlock(); }

int Random(uint8_t* data, size_t len, void*) {
  if (len == 0) return SG_SUCCESS;
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

// Owns both OpenSSL handles. The free functions accept null, so a half-built object can be deleted
// as well.
struct Hmac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Hmac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// The Hmac object passes to the library through hmac_context only on success, and HmacCleanup
// deletes it later. On failure it is deleted here and the output pointer is left alone.
int HmacInit(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  auto* h = new Hmac();
  h->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (h->mac) h->ctx = EVP_MAC_CTX_new(h->mac);
  char digest[] = "SHA256";
  // Size 0 makes OpenSSL take the length of the digest name from its terminating zero.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // EVP_MAC_init reads a null key as "no key given", so a zero-length key is passed as a non-null
  // pointer with length 0.
  static const uint8_t kEmpty = 0;
  if (!h->ctx || EVP_MAC_init(h->ctx, key_len ? key : &kEmpty, key_len, params) != 1) {
    delete h;
    return SG_ERR_UNKNOWN;
  }
  *hmac_context = h;
  return SG_SUCCESS;
}

int HmacUpdate(void* hmac_context, const uint8_t* data, size_t len, void*) {
  auto* h = static_cast<Hmac*>(hmac_context);
  return EVP_MAC_update(h->ctx, data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

// Unlike ShaFinal, this does not restart the computation. The new signal_buffer holds its own copy
// of the MAC and belongs to the caller.
int HmacFinal(void* hmac_context, signal_buffer** output, void*) {
  auto* h = static_cast<Hmac*>(hmac_context);
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(h->ctx, md, &n, sizeof md) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(md, n);
  if (!b) return SG_ERR_NOMEM;
  *output = b;
  return SG_SUCCESS;
}

void HmacCleanup(void* hmac_context, void*) { delete static_cast<Hmac*>(hmac_context); }

int ShaInit(void** digest_context, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digest_context = ctx;
  return SG_SUCCESS;
}

int ShaUpdate(void* digest_context, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, len) == 1 ? SG_SUCCESS
                                                                                     : SG_ERR_UNKNOWN;
}

// Finishes the digest and leaves the context ready for the next one, as the
// library expects.
int ShaFinal(void* digest_context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digest_context);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return SG_ERR_UNKNOWN;
  // The restart comes before the buffer is allocated, so the context is ready for new data even
  // when SG_ERR_NOMEM is returned.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(md, n);
  if (!b) return SG_ERR_NOMEM;
  *output = b;
  return SG_SUCCESS;
}

void ShaCleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

// Key lengths are in bytes. An unknown mode or a length other than 16, 24 or 32 falls through to
// null, which Crypt reports as SG_ERR_INVAL.
const EVP_CIPHER* PickCipher(int cipher, size_t key_len) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (key_len) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
    }
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (key_len) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  }
  return nullptr;
}

// Shared body of Encrypt and Decrypt. Both modes need a 16-byte IV, the AES block size. The output
// pointer is written only on success.
int Crypt(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len,
          const uint8_t* iv, size_t iv_len, const uint8_t* in, size_t in_len) {
  const EVP_CIPHER* c = PickCipher(cipher, key_len);
  if (!c || iv_len != 16) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  // CBC padding adds 1 to 16 bytes, so the output can be longer than the input: 20 bytes encrypt
  // to 32, and the vector has room for 52.
  std::vector<uint8_t> out(in_len + 32);
  int n1 = 0, n2 = 0;
  // The steps stop at the first failure. OpenSSL pads by default, so in CBC mode the final call
  // writes the padded last block or, when decrypting, checks and strips the padding; bad padding
  // makes ok false. The final call writes after the n1 bytes already produced.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(in_len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return SG_ERR_UNKNOWN;
  signal_buffer* b =
      signal_buffer_create(out.data(), static_cast<size_t>(n1) + static_cast<size_t>(n2));
  // The signal_buffer has its own copy by now, so the scratch bytes, which are plaintext when
  // decrypting, are wiped before the vector frees them.
  OPENSSL_cleanse(out.data(), out.size());
  if (!b) return SG_ERR_NOMEM;
  *output = b;
  return SG_SUCCESS;
}

int Encrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
            size_t iv_len, const uint8_t* plaintext, size_t plaintext_len, void*) {
  return Crypt(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int Decrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
            size_t iv_len, const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return Crypt(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

signal_context* Create() {
  signal_context* ctx = nullptr;
  if (signal_context_create(&ctx, nullptr) != 0) {
    util::Fatal("failed to create the Signal-protocol context");
  }
  // Value initialization leaves user_data null; the callbacks ignore that argument.
  signal_crypto_provider provider{};
  provider.random_func = Random;
  provider.hmac_sha256_init_func = HmacInit;
  provider.hmac_sha256_update_func = HmacUpdate;
  provider.hmac_sha256_final_func = HmacFinal;
  provider.hmac_sha256_cleanup_func = HmacCleanup;
  provider.sha512_digest_init_func = ShaInit;
  provider.sha512_digest_update_func = ShaUpdate;
  provider.sha512_digest_final_func = ShaFinal;
  provider.sha512_digest_cleanup_func = ShaCleanup;
  provider.encrypt_func = Encrypt;
  provider.decrypt_func = Decrypt;
  signal_context_set_crypto_provider(ctx, &provider);
  signal_context_set_locking_functions(ctx, Lock, Unlock);
  return ctx;
}

}  // namespace

std::unique_lock<std::recursive_mutex> LockLibrary() {
  GlobalContext();  // the lock is the library's: its context exists first
  TakeLibraryLock();
  // The mutex is already locked by TakeLibraryLock, so the guard adopts it and only does the
  // unlocking.
  return std::unique_lock<std::recursive_mutex>(LibraryLock(), std::adopt_lock);
}

// An empty function removes the hook. The pointer and the flag change under the same mutex, so
// concurrent setters cannot leave them in disagreement.
void SetLibraryLockWaitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(g_wait_hook_mu);
  g_wait_hook = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
  g_has_wait_hook.store(g_wait_hook != nullptr);
}

signal_context* GlobalContext() {
  // Initialization of a local static runs once even when several threads arrive together; the
  // others wait until Create has returned.
  static signal_context* ctx = Create();
  return ctx;
}

std::string CodeName(int code) {
  switch (code) {
    case SG_SUCCESS: return "SG_SUCCESS";
    case SG_ERR_NOMEM: return "SG_ERR_NOMEM";
    case SG_ERR_INVAL: return "SG_ERR_INVAL";
    case SG_ERR_UNKNOWN: return "SG_ERR_UNKNOWN";
    case SG_ERR_DUPLICATE_MESSAGE: return "SG_ERR_DUPLICATE_MESSAGE";
    case SG_ERR_INVALID_KEY: return "SG_ERR_INVALID_KEY";
    case SG_ERR_INVALID_KEY_ID: return "SG_ERR_INVALID_KEY_ID";
    case SG_ERR_INVALID_MAC: return "SG_ERR_INVALID_MAC";
    case SG_ERR_INVALID_MESSAGE: return "SG_ERR_INVALID_MESSAGE";
    case SG_ERR_INVALID_VERSION: return "SG_ERR_INVALID_VERSION";
    case SG_ERR_LEGACY_MESSAGE: return "SG_ERR_LEGACY_MESSAGE";
    case SG_ERR_NO_SESSION: return "SG_ERR_NO_SESSION";
    case SG_ERR_STALE_KEY_EXCHANGE: return "SG_ERR_STALE_KEY_EXCHANGE";
    case SG_ERR_UNTRUSTED_IDENTITY: return "SG_ERR_UNTRUSTED_IDENTITY";
    case SG_ERR_VRF_SIG_VERIF_FAILED: return "SG_ERR_VRF_SIG_VERIF_FAILED";
    case SG_ERR_INVALID_PROTO_BUF: return "SG_ERR_INVALID_PROTO_BUF";
    case SG_ERR_FP_VERSION_MISMATCH: return "SG_ERR_FP_VERSION_MISMATCH";
    case SG_ERR_FP_IDENT_MISMATCH: return "SG_ERR_FP_IDENT_MISMATCH";
  }
  // A code without a case keeps its number: 7 becomes "SG_ERR(7)".
  return fmt::format("SG_ERR({})", code);
}

// The error made here has no causes. For example, what = "decrypt" and code 7 give "decrypt:
// SG_ERR(7) (7)".
util::Error CodeError(int code, std::string_view what) {
  return util::Error(
      std::make_shared<LibraryError>(code, fmt::format("{}: {} ({})", what, CodeName(code), code)));
}

int LibraryCode(const util::Error& err) {
  const auto* lib = err.As<LibraryError>();
  return lib ? lib->Code() : 0;
}

}  // namespace store::sig
