// The service's app state (see app_state.h).
#include "tools/wasim/app_state.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "binary/attr_utility.h"
#include "tools/wasim/notifications.h"
#include "util/crypto.h"
#include "util/format.h"

namespace wasim {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string Str(const util::crypto::Hash32& h) { return std::string(h.begin(), h.end()); }

// Fills from the last byte backwards, so 258 (0x0102) becomes six zero bytes, then 1 and 2. The
// MAC inputs below use it for versions and lengths.
std::string BigEndian64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::string Hmac256(const std::string& key, const std::string& data) {
  return Str(util::crypto::HmacSha256(util::AsBytes(key), util::AsBytes(data)));
}

// SHA-512 gives 64 bytes, of which the first 32 are kept; ValueMACOf relies on that length to find
// the MAC again.
std::string Hmac512First32(const std::string& key, const std::string& data) {
  uint8_t out[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// AES-256-CBC with PKCS#7 padding; the IV goes first.
std::string EncryptCBC(const std::string& key, const std::string& plaintext) {
  const Bytes iv = util::crypto::RandomBytes(16);
  // PKCS#7 adds 1 to 16 bytes, so 16 spare bytes are enough. A 16-byte plaintext fills 32 bytes
  // and a 5-byte one 16; the resize below cuts off what was not used.
  std::string ct(plaintext.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     iv.data());
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(ct.data()), &n1,
                    reinterpret_cast<const uint8_t*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(ct.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  ct.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  return Str(iv) + ct;
}

// HKDF-SHA256 without salt through OpenSSL's own HKDF, its context kept per
// thread (large patches expand hundreds of thousands of values).
void Expand(const std::string& ikm, std::string_view info, uint8_t* out, size_t len) {
  struct Ctx {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    ~Ctx() {
      EVP_KDF_CTX_free(ctx);
      EVP_KDF_free(kdf);
    }
  };
  // Built at a thread's first call and freed when the thread ends. Each derivation passes digest,
  // key and info anew, so the reused context needs no reset between values.
  thread_local Ctx c;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(c.ctx, out, len, params) != 1) util::Fatal("wasim: HKDF failed");
}

// The 64 little-endian words of the hash, moved by one value's expansion.
void MoveHash(std::array<uint8_t, 128>& hash, const std::string& value_mac, bool add) {
  uint8_t e[128];
  Expand(value_mac, "WhatsApp Patch Integrity", e, sizeof e);
  for (size_t i = 0; i < 128; i += 2) {
    // Each pair of bytes is one 16-bit word that wraps on its own, with no carry into the next:
    // 0xffff + 1 gives 0, and 0 - 1 gives 0xffff. Subtracting a value therefore exactly undoes
    // adding it, and the order of the moves does not change the result.
    const unsigned a = hash[i] | (hash[i + 1] << 8);
    const unsigned b = e[i] | (e[i + 1] << 8);
    const unsigned r = (add ? a + b : a - b) & 0xffff;
    hash[i] = static_cast<uint8_t>(r & 0xff);
    hash[i + 1] = static_cast<uint8_t>(r >> 8);
  }
}

// The MAC is the last 32 bytes of the blob, behind the IV and the ciphertext. A shorter blob gives
// an empty string.
std::string ValueMACOf(const WAServerSync::SyncdRecord& r) {
  const std::string& blob = r.value().blob();
  return blob.size() >= 32 ? blob.substr(blob.size() - 32) : std::string();
}

}  // namespace

// The host serves the encrypted blobs a client downloads. With a null host AddPatch leaves the
// mutations inside the patch even if external ones are asked for.
AppStateService::AppStateService(MediaHost* host) : host_(host) {}

// The new key applies to later patches and to the MAC of later snapshots. Records already stored
// keep the key id and MACs they were encoded with.
void AppStateService::SetKey(const std::string& id, const std::string& data, int64_t timestamp) {
  std::lock_guard<std::mutex> lk(mu_);
  keyID_ = id;
  keyData_ = data;
  keyTimestamp_ = timestamp;
}

// Stretches the key data to 160 bytes and cuts them into five 32-byte keys, in the order of the
// fields of Keys. It reads keyData_ without locking, so the caller must hold mu_.
AppStateService::Keys AppStateService::ExpandKeys() const {
  const Bytes out = util::hkdf::SHA256(util::AsBytes(keyData_), {},
                                       util::AsBytes("WhatsApp Mutation Keys"), 160);
  const std::string s = Str(out);
  return Keys{s.substr(0, 32), s.substr(32, 32), s.substr(64, 32), s.substr(96, 32),
              s.substr(128, 32)};
}

// Builds one encrypted mutation: the index goes out as an HMAC, the value as IV, ciphertext and
// MAC in one blob. The raw fields of a change replace the JSON index or the whole plaintext, which
// lets a caller send content that a normal change would not produce. The caller must hold mu_, as
// keyID_ is read here.
WAServerSync::SyncdMutation AppStateService::Encode(const Change& change, const Keys& keys) const {
  const std::string index = change.rawIndex ? *change.rawIndex : nlohmann::json(change.index).dump();
  std::string plaintext;
  if (change.rawPlaintext) {
    plaintext = *change.rawPlaintext;
  } else {
    WASyncAction::SyncActionData data;
    data.set_index(index);
    *data.mutable_value() = change.value;
    data.set_padding("");
    data.set_version(2);
    plaintext = data.SerializeAsString();
  }
  const std::string content = EncryptCBC(keys.encryption, plaintext);
  const char op = change.remove ? 1 : 0;
  // The MAC covers an operation byte (1 for SET, 2 for REMOVE), the key id, the IV with the
  // ciphertext, and a length. That length counts the operation byte and the key id: a 6-byte id
  // gives 7.
  const std::string mac = Hmac512First32(
      keys.valueMAC, std::string(1, static_cast<char>(op + 1)) + keyID_ + content +
                         BigEndian64(keyID_.size() + 1));
  WAServerSync::SyncdMutation m;
  m.set_operation(change.remove ? WAServerSync::SyncdMutation::REMOVE
                                : WAServerSync::SyncdMutation::SET);
  auto* rec = m.mutable_record();
  rec->mutable_index()->set_blob(Hmac256(keys.index, index));
  rec->mutable_value()->set_blob(content + mac);
  rec->mutable_keyid()->set_id(keyID_);
  return m;
}

// Binds the hash to the version and the collection's name, so the same records under another
// version or name give another MAC. Patches and snapshots both use it, and it must see the hash
// and version as they are after the change.
std::string AppStateService::SnapshotMACOf(const Collection& c, const std::string& name,
                                           const Keys& keys) const {
  return Hmac256(keys.snapshotMAC,
                 std::string(c.hash.begin(), c.hash.end()) + BigEndian64(c.version) + name);
}

// Applies the changes to the live records and the hash, then appends a patch that describes them
// and returns its version. The whole step runs under mu_, so readers see either the state before
// the patch or the state after it. The bad-MAC options damage the patch that is sent, not the
// stored hash or live records.
uint64_t AppStateService::AddPatch(const std::string& name, const std::vector<Change>& changes,
                                   const PatchOptions& options) {
  std::lock_guard<std::mutex> lk(mu_);
  const Keys keys = ExpandKeys();
  Collection& c = collections_[name];
  WAServerSync::SyncdPatch patch;
  // The hash moves as a client computes it: the value an index had before
  // (earlier in this patch, else live) goes out, every SET value comes in.
  std::map<std::string, std::string> latest;
  // For an index holding A, a patch that sets B and then C puts A and B in removed and B and C in
  // added, so the hash ends with C alone.
  std::vector<std::string> removed, added;
  for (const Change& change : changes) {
    WAServerSync::SyncdMutation m = Encode(change, keys);
    const std::string index_mac = m.record().index().blob();
    const std::string value_mac = ValueMACOf(m.record());
    if (!change.remove) added.push_back(value_mac);
    if (auto it = latest.find(index_mac); it != latest.end()) {
      removed.push_back(it->second);
    } else if (auto live = c.live.find(index_mac); live != c.live.end()) {
      removed.push_back(live->second.valueMAC);
    }
    latest[index_mac] = value_mac;
    if (change.remove) {
      c.live.erase(index_mac);
    } else {
      // The record is copied before any damage done below, so a snapshot still carries the intact
      // value.
      c.live[index_mac] = Live{m.record(), value_mac};
    }
    *patch.add_mutations() = std::move(m);
  }
  for (const auto& mac : removed) MoveHash(c.hash, mac, false);
  for (const auto& mac : added) MoveHash(c.hash, mac, true);
  // The version must rise before the MACs are made, since both cover the new number.
  c.version++;
  patch.mutable_version()->set_version(c.version);
  patch.mutable_keyid()->set_id(keyID_);
  std::string snapshot_mac = SnapshotMACOf(c, name, keys);
  // Flipped before the patch MAC is computed, which then covers the wrong value: the patch MAC
  // still matches and just the snapshot MAC fails.
  if (options.badSnapshotMAC) snapshot_mac[0] ^= 1;
  std::string mac_input = snapshot_mac;
  // The value MACs go in by mutation order, between the snapshot MAC and the version with the
  // name, so reordering the mutations changes the patch MAC.
  for (const auto& m : patch.mutations()) mac_input += ValueMACOf(m.record());
  mac_input += BigEndian64(c.version) + name;
  std::string patch_mac = Hmac256(keys.patchMAC, mac_input);
  if (options.badPatchMAC) patch_mac[5] ^= 0x10;
  patch.set_snapshotmac(snapshot_mac);
  patch.set_patchmac(patch_mac);
  if (options.badValueMAC && patch.mutations_size() > 0) {
    // The MAC at the blob's end stays as it was, so the patch MAC, made from those ends, still
    // matches while the value's own check fails.
    std::string* blob = patch.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
    (*blob)[20] ^= 0x01;  // inside the ciphertext, after the IV
  }
  if (options.external && host_ != nullptr) {
    WAServerSync::SyncdMutations list;
    *list.mutable_mutations() = patch.mutations();
    // The mutations move to the external blob after the MACs were computed over them, so a client
    // has to download the list before it can check the patch.
    patch.clear_mutations();
    const std::string plain = list.SerializeAsString();
    const MediaUpload up = EncryptMedia(util::AsBytes(plain), "WhatsApp App State Keys");
    // The counter is shared by all instances in the process, so no two mutation blobs get the same
    // path.
    static std::atomic<int> next{1};
    const std::string path = fmt::format("/v/t62.app-state/mutations-{}.enc", next++);
    MediaResponse resp;
    resp.body = up.blob;
    host_->Serve(path, resp);
    auto* ref = patch.mutable_externalmutations();
    ref->set_mediakey(Str(up.mediaKey));
    // The host is given the path alone; the query is added just to the reference the client
    // receives.
    ref->set_directpath(path + "?ccb=9-4&oh=wasim");
    ref->set_filesha256(Str(up.fileSHA256));
    ref->set_fileencsha256(Str(up.fileEncSHA256));
    ref->set_filesizebytes(up.fileLength);
  }
  c.patches.push_back(std::move(patch));
  return c.version;
}

// Puts the live records, not the history of patches, under the current version and a MAC made with
// the current key. The caller must hold mu_, which is not recursive; Answer holds it already,
// hence the split from Snapshot.
WAServerSync::SyncdSnapshot AppStateService::SnapshotLocked(const std::string& name,
                                                            bool bad_mac) const {
  WAServerSync::SyncdSnapshot snap;
  auto it = collections_.find(name);
  // A name that no patch has touched is answered with a default collection without adding it to
  // the map.
  Collection empty;
  const Collection& c = it != collections_.end() ? it->second : empty;
  const Keys keys = ExpandKeys();
  snap.mutable_version()->set_version(c.version);
  for (const auto& [index_mac, live] : c.live) *snap.add_records() = live.record;
  std::string mac = SnapshotMACOf(c, name, keys);
  // One changed bit makes the MAC fail while the records and the version stay right.
  if (bad_mac) mac[0] ^= 1;
  snap.set_mac(mac);
  snap.mutable_keyid()->set_id(keyID_);
  return snap;
}

WAServerSync::SyncdSnapshot AppStateService::Snapshot(const std::string& name, bool bad_mac) const {
  std::lock_guard<std::mutex> lk(mu_);
  return SnapshotLocked(name, bad_mac);
}

// The given version is the one the caller already has, so it is left out: after 3, patches 4 and
// up are returned, in the order they were added. An unknown name gives an empty list.
std::vector<WAServerSync::SyncdPatch> AppStateService::PatchesAfter(const std::string& name,
                                                                    uint64_t version) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<WAServerSync::SyncdPatch> out;
  auto it = collections_.find(name);
  if (it == collections_.end()) return out;
  for (const auto& p : it->second.patches) {
    if (p.version().version() > version) out.push_back(p);
  }
  return out;
}

uint64_t AppStateService::Version(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = collections_.find(name);
  return it == collections_.end() ? 0 : it->second.version;
}

std::array<uint8_t, 128> AppStateService::Hash(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = collections_.find(name);
  return it == collections_.end() ? std::array<uint8_t, 128>{} : it->second.hash;
}

void AppStateService::SetPatchesPerAnswer(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  // At least one patch per answer: with 0 the loop in Answer would stop before the first patch,
  // yet report more, and a client would never get further.
  perAnswer_ = n == 0 ? 1 : n;
}

// Works once: the next snapshot Answer sends, of whichever collection, takes the flag and clears
// it. Snapshot does not look at it.
void AppStateService::CorruptNextSnapshot() {
  std::lock_guard<std::mutex> lk(mu_);
  corruptNextSnapshot_ = true;
}

std::vector<AppStateService::Request> AppStateService::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

bool AppStateService::IsSyncRequest(const binary::Node& iq) const {
  const binary::Value* ns = iq.Attrs.Find("xmlns");
  return ns && ns->AsString() && *ns->AsString() == "w:sync:app:state";
}

// Answers each requested collection with a snapshot reference or with the patches after the
// client's version, and leaves other queries to the default handling. Requests are recorded in the
// order they are handled, where Requests can read them.
IQAction AppStateService::Answer(const binary::Node& iq) {
  if (!IsSyncRequest(iq)) return IQAction::Default();
  binary::Nodes answers;
  for (const binary::Node& sync : iq.GetChildren()) {
    if (sync.Tag != "sync") continue;
    for (const binary::Node& col : sync.GetChildren()) {
      if (col.Tag != "collection") continue;
      auto ag = col.AttrGetter();
      const std::string name = ag.OptionalString("name");
      const bool snapshot = ag.OptionalBool("return_snapshot");
      const uint64_t from = static_cast<uint64_t>(ag.OptionalInt("version"));
      // Taken anew for each collection and held while the host is called, so the host's Serve must
      // not call back into this service.
      std::lock_guard<std::mutex> lk(mu_);
      // A snapshot request starts from nothing, so its version is recorded as 0 whatever the
      // client sent.
      requests_.push_back({name, snapshot, snapshot ? 0 : from});
      auto it = collections_.find(name);
      const uint64_t current = it == collections_.end() ? 0 : it->second.version;
      binary::Nodes children;
      bool more = false;
      if (snapshot) {
        const bool bad = corruptNextSnapshot_;
        corruptNextSnapshot_ = false;
        const std::string plain = SnapshotLocked(name, bad).SerializeAsString();
        const MediaUpload up = EncryptMedia(util::AsBytes(plain), "WhatsApp App State Keys");
        static std::atomic<int> next{1};
        const std::string path = fmt::format("/v/t62.app-state/snapshot-{}.enc", next++);
        MediaResponse resp;
        resp.body = up.blob;
        if (host_) host_->Serve(path, resp);
        WAServerSync::ExternalBlobReference ref;
        ref.set_mediakey(Str(up.mediaKey));
        ref.set_directpath(path + "?ccb=9-4&oh=wasim");
        ref.set_filesha256(Str(up.fileSHA256));
        ref.set_fileencsha256(Str(up.fileEncSHA256));
        ref.set_filesizebytes(up.fileLength);
        const std::string bytes = ref.SerializeAsString();
        // The snapshot itself does not travel in the answer; the node holds a serialized reference
        // with the key, path and hashes for the download.
        children.push_back(binary::Node{"snapshot", {}, binary::Bytes::Copy(bytes)});
      } else if (it != collections_.end()) {
        binary::Nodes patches;
        for (const auto& p : it->second.patches) {
          if (p.version().version() <= from) continue;
          // Checked after old patches are skipped, so has_more_patches is set just when a further
          // new one exists. With 2 per answer and a client at version 1, patches 2 and 3 are sent
          // and patch 4 sets the flag.
          if (patches.size() == perAnswer_) {
            more = true;
            break;
          }
          const std::string bytes = p.SerializeAsString();
          patches.push_back(binary::Node{"patch", {}, binary::Bytes::Copy(bytes)});
        }
        children.push_back(binary::Node{"patches", {}, std::move(patches)});
      }
      // This is the collection's latest version even when the answer stops at an earlier patch; a
      // client must take its progress from the patches themselves.
      binary::AttrMap attrs{{"name", name}, {"version", static_cast<int64_t>(current)}};
      if (more) attrs.Set("has_more_patches", true);
      answers.push_back(binary::Node{"collection", std::move(attrs), std::move(children)});
    }
  }
  return IQAction::Answer(binary::Node{
      "iq", {{"type", "result"}, {"from", types::ServerJID()}},
      binary::Nodes{binary::Node{"sync", {}, std::move(answers)}}});
}

// Tells a client which collections to sync and their current versions, without the changes. A name
// not known yet is listed with version 0. The lock covers just the reading of the versions.
binary::Node AppStateService::ServerSyncNotification(const std::vector<std::string>& names) const {
  binary::Nodes children;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& name : names) {
      auto it = collections_.find(name);
      const int64_t version = it == collections_.end() ? 0 : static_cast<int64_t>(it->second.version);
      children.push_back(binary::Node{"collection", {{"name", name}, {"version", version}}, nullptr});
    }
  }
  return Notification("server_sync", types::ServerJID(), std::move(children));
}

WAWebProtobufsE2E::Message AppStateService::KeyShare() const {
  std::lock_guard<std::mutex> lk(mu_);
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(keyID_);
  key->mutable_keydata()->set_keydata(keyData_);
  // Calling the mutable accessor marks the fingerprint as present, so an empty one is sent instead
  // of none.
  key->mutable_keydata()->mutable_fingerprint();
  key->mutable_keydata()->set_timestamp(keyTimestamp_);
  return msg;
}

// Gives the key ids a client asks for, in the message's order. A message of another kind gives an
// empty list, so it can be called on any message without a check first.
std::vector<std::string> AppStateService::RequestedKeys(const WAWebProtobufsE2E::Message& msg) {
  std::vector<std::string> out;
  if (!msg.has_protocolmessage() ||
      msg.protocolmessage().type() != WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    return out;
  }
  for (const auto& id : msg.protocolmessage().appstatesynckeyrequest().keyids()) {
    out.push_back(id.keyid());
  }
  return out;
}

}  // namespace wasim
