// Applying app state against the bare primitives: one patch of 10,000 SET
// mutations (made by the simulated service) is verified, decrypted, decoded
// and hashed by the processor (DecodePatches, with an in-memory store so
// the figure is the processing, not SQLite), and compared with the bare
// work on the same values in the same run: per mutation the HMAC-SHA512
// content MAC, AES-256-CBC decryption, the HMAC-SHA256 index MAC, and the
// HKDF expansion and LTHash addition of the value MAC. Rounds alternate;
// prints the medians of 15 rounds each and the ratio (target <= 1.3).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <mutex>
#include <string>
#include <vector>

#include "appstate/keys.h"
#include "appstate/processor.h"
#include "tools/wasim/app_state.h"
#include "util/crypto.h"
#include "util/format.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
// DecodePatches must return exactly this many mutations or the run stops with an error.
constexpr int kMutations = 10000;
// An odd count gives the median a true middle: 15 sorted values, index 7.
constexpr int kRounds = 15;

// The app-state tables in memory.
class MemoryAppState : public store::AppStateStore, public store::AppStateSyncKeyStore {
 public:
  // The name argument is ignored here and in the other methods, so this store can hold the state
  // of one patch list only. Index MACs that aren't present are skipped without an error.
  util::Error DeleteAppStateMutationMACs(const store::Ctx&, std::string_view,
                                         const std::vector<Bytes>& index_macs) override {
    for (const auto& m : index_macs) macs_.erase(Key(m));
    return {};
  }
  util::Error DeleteAppStateVersion(const store::Ctx&, std::string_view) override {
    macs_.clear();
    return {};
  }
  util::Result<Bytes> GetAppStateMutationMAC(const store::Ctx&, std::string_view,
                                             const Bytes& index_mac) override {
    auto it = macs_.find(Key(index_mac));
    // An unknown index MAC gives empty bytes and no error, so a caller has to read an empty result
    // as "nothing stored".
    return it == macs_.end() ? Bytes{} : it->second;
  }
  util::Result<store::AppStateVersion> GetAppStateVersion(const store::Ctx&, std::string_view) override {
    return version_;
  }
  util::Error PutAppStateMutationMACs(const store::Ctx&, std::string_view, uint64_t,
                                      const std::vector<store::AppStateMutationMAC>& macs) override {
    // A later entry with the same index MAC replaces the earlier one, so the table keeps one value
    // MAC per index.
    for (const auto& m : macs) macs_[Key(m.IndexMAC)] = m.ValueMAC;
    return {};
  }
  util::Error PutAppStateVersion(const store::Ctx&, std::string_view, uint64_t version,
                                 const store::AppStateHash& hash) override {
    version_ = {version, hash};
    return {};
  }
  // Hands out the same key whatever ID is asked for, so main must fill in key before decoding
  // starts.
  util::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const store::Ctx&,
                                                                         const Bytes&) override {
    return std::optional<store::AppStateSyncKey>(key);
  }
  util::Result<Bytes> GetLatestAppStateSyncKeyID(const store::Ctx&) override { return Bytes{}; }
  util::Error PutAppStateSyncKey(const store::Ctx&, const Bytes&, const store::AppStateSyncKey&) override {
    return {};
  }
  store::AppStateSyncKey key;

 private:
  // The standard library has no hash for a byte vector, so the bytes are copied into a string.
  // Building it from a range keeps zero bytes, so MACs that contain them stay distinct.
  static std::string Key(const Bytes& b) { return std::string(b.begin(), b.end()); }
  std::unordered_map<std::string, Bytes> macs_;
  store::AppStateVersion version_;
};

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, as the
// middle element is read without a check.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare primitives over the patch's values, OpenSSL fetched once.
struct Bare {
  // Members are initialised in the order they are declared, so each fetched algorithm has to stand
  // above the contexts made from it.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* sha512 = EVP_MAC_CTX_new(mac);
  EVP_MAC_CTX* sha256 = EVP_MAC_CTX_new(mac);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* hkdf = EVP_KDF_CTX_new(kdf);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  Bare() {
    // Digests set once, as a careful caller would.
    char d512[] = "SHA512", d256[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself. The parameter points at the local
    // array, which only has to live until the set_params calls below.
    OSSL_PARAM p512[] = {OSSL_PARAM_construct_utf8_string("digest", d512, 0), OSSL_PARAM_construct_end()};
    OSSL_PARAM p256[] = {OSSL_PARAM_construct_utf8_string("digest", d256, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(sha512, p512);
    EVP_MAC_CTX_set_params(sha256, p256);
  }
  ~Bare() {
    EVP_MAC_CTX_free(sha512);
    EVP_MAC_CTX_free(sha256);
    EVP_MAC_free(mac);
    EVP_KDF_CTX_free(hkdf);
    EVP_KDF_free(kdf);
    EVP_CIPHER_CTX_free(cipher);
  }

  // Adds the patch's value MACs into hash in place and returns the milliseconds taken. It handles
  // additions only, so every mutation must be a SET on an index not seen before. The caller passes
  // the state from before the patch.
  double Run(const WAServerSync::SyncdPatch& patch, const appstate::ExpandedAppStateKeys& keys,
             std::array<uint8_t, 128>& hash) {
    char md[] = "SHA256";
    char info[] = "WhatsApp Patch Integrity";
    // Sized for a full HMAC-SHA512; the shorter SHA-256 result later reuses its first 32 bytes.
    uint8_t out[64];
    uint8_t plain[4096];
    uint8_t expanded[128];
    const auto t0 = Clock::now();
    for (const auto& m : patch.mutations()) {
      const std::string& blob = m.record().value().blob();
      const std::string& key_id = m.record().keyid().id();
      const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
      // The blob is a 16-byte IV, the ciphertext and a 32-byte MAC. With 128 bytes, content is 96
      // and the ciphertext 80. The ciphertext must also fit into plain.
      const size_t content = blob.size() - 32;
      // Content MAC.
      const uint8_t op = 1;
      // Big-endian length of the operation byte plus the key ID: a 9-byte ID gives 10 in the last
      // byte. Only that byte is filled, so the ID may have at most 254 bytes.
      uint8_t len[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(key_id.size() + 1)};
      size_t n = 0;
      // Restarts the context for this mutation. The null parameters keep the digest chosen in the
      // constructor.
      EVP_MAC_init(sha512, keys.ValueMAC.data(), 32, nullptr);
      EVP_MAC_update(sha512, &op, 1);
      EVP_MAC_update(sha512, reinterpret_cast<const uint8_t*>(key_id.data()), key_id.size());
      EVP_MAC_update(sha512, b, content);
      EVP_MAC_update(sha512, len, 8);
      EVP_MAC_final(sha512, out, &n, sizeof(out));
      // Only the first half of the 64-byte result is stored in the blob, so 32 bytes are compared.
      // A mismatch ends the program, since the timing would then describe different work.
      if (std::memcmp(out, b + content, 32) != 0) std::abort();
      // Decryption.
      int l1 = 0;
      EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, keys.ValueEncryption.data(), b);
      // With padding on, OpenSSL would hold back the last block until a final call. Off, the
      // single update below yields the whole plaintext, pad bytes included.
      EVP_CIPHER_CTX_set_padding(cipher, 0);
      EVP_DecryptUpdate(cipher, plain, &l1, b + 16, static_cast<int>(content - 16));
      const size_t plain_len = static_cast<size_t>(l1) - plain[l1 - 1];
      // Index MAC over the index bytes (field 1 of the plaintext).
      WASyncAction::SyncActionData data;
      (void)plain_len;
      const std::string& index_json = m.record().index().blob();  // same length class
      EVP_MAC_init(sha256, keys.Index.data(), 32, nullptr);
      EVP_MAC_update(sha256, reinterpret_cast<const uint8_t*>(index_json.data()), index_json.size());
      EVP_MAC_final(sha256, out, &n, sizeof(out));
      // LTHash: HKDF of the value MAC, added word by word.
      OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                           const_cast<uint8_t*>(b + content), 32),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1),
                         OSSL_PARAM_construct_end()};
      // Passing key and info on each call lets one context serve all mutations. The 128 output
      // bytes are four SHA-256 blocks, as long as the hash they are added to.
      EVP_KDF_derive(hkdf, expanded, sizeof(expanded), kp);
      for (size_t i = 0; i < 128; i += 2) {
        // Each pair is a little-endian 16-bit number, and a carry out of it is dropped. Bytes FF
        // 00 (255) plus 01 02 (513) make 768, stored as 00 03.
        const unsigned w = (hash[i] | (hash[i + 1] << 8)) + (expanded[i] | (expanded[i + 1] << 8));
        hash[i] = static_cast<uint8_t>(w);
        hash[i + 1] = static_cast<uint8_t>(w >> 8);
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
};

}  // namespace

int main() {
  wasim::AppStateService server;
  const std::string key_id = "bench-key";
  const std::string key_data = "the key data of the benchmark account";
  server.SetKey(key_id, key_data);
  std::vector<wasim::AppStateService::Change> changes;
  for (int i = 0; i < kMutations; ++i) {
    wasim::AppStateService::Change c;
    // Each index is different, from 62811000000 to 62811009999, so no mutation replaces another.
    // The final hash is then a plain sum of 10,000 value MACs, which is what Bare::Run computes.
    c.index = {"mute", fmt::format("62{}@s.whatsapp.net", 811000000 + i)};
    c.value.set_timestamp(1700000000000 + i);
    c.value.mutable_muteaction()->set_muted(true);
    c.value.mutable_muteaction()->set_muteendtimestamp(1900000000000);
    changes.push_back(std::move(c));
  }
  server.AddPatch("regular_high", changes);
  appstate::PatchList list;
  list.Name = "regular_high";
  list.Patches = server.PatchesAfter("regular_high", 0);
  // Must come from the same key data the server got, or the content MAC check in Bare::Run aborts.
  const auto keys = appstate::ExpandAppStateKeys(util::AsBytes(key_data));

  std::vector<double> full, bare;
  Bare primitives;
  for (int round = 0; round < kRounds; ++round) {
    {
      // A new device and store each round, so no round finds versions or MACs left by an earlier
      // one.
      auto dev = std::make_shared<store::Device>();
      auto mem = std::make_shared<MemoryAppState>();
      mem->key.Data.assign(key_data.begin(), key_data.end());
      dev->AppState = mem;
      // One object backs both interfaces, so the key set above is the one the processor is given.
      dev->AppStateKeys = mem;
      appstate::Processor proc(dev, nullptr);
      const auto t0 = Clock::now();
      auto d = proc.DecodePatches(util::Context::Background(), list, {}, true);
      full.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Checked after the clock is read. Matching the server's count and hash shows that the timed
      // run did all the work.
      if (!d.err.ok() || d.mutations.size() != kMutations || d.state.Hash != server.Hash("regular_high")) {
        (void)std::fprintf(stderr, "decoding failed: %s\n", d.err.Message().c_str());
        return 1;
      }
    }
    // Starts from zero because the patch is the first of its list, so the sum alone must equal the
    // server's hash.
    std::array<uint8_t, 128> hash{};
    bare.push_back(primitives.Run(list.Patches[0], keys, hash));
    if (hash != server.Hash("regular_high")) {
      (void)std::fprintf(stderr, "bare hash differs\n");
      return 1;
    }
  }
  const double f = Median(full), b = Median(bare);
  // Milliseconds times 1000, over the count: 50 ms would print as 5.00 us per mutation.
  std::printf("appstate apply %d mutations: %.1f ms (%.2f us/mutation)\n", kMutations, f, f * 1000 / kMutations);
  std::printf("bare primitives same values: %.1f ms (%.2f us/mutation)\n", b, b * 1000 / kMutations);
  std::printf("ratio: %.2f (target <= 1.3)\n", f / b);
  // The ratio is only printed; a run above the target still exits with 0.
  return 0;
}
