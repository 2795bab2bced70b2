// The account's app state as the service keeps it: five collections, each a
// sequence of encrypted patches with their MACs and the running LTHash,
// made with the sync key the phone shares. It answers the client's
// "w:sync:app:state" requests with a snapshot (put on the media host) or
// the patches after the client's version, and can make the faults a client
// must refuse: a bad patch MAC, a bad snapshot MAC, a damaged value.
//
// The hashing and MACs here are written on their own from the rules of the
// protocol, not taken from the client, so that the two check each other.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "proto/WAServerSync.pb.h"
#include "proto/WASyncAction.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/service.h"

namespace wasim {

class AppStateService {
 public:
  struct Change {
    bool remove = false;
    std::vector<std::string> index;
    WASyncAction::SyncActionValue value;
    // The index bytes as sent, instead of the JSON of `index` (for hostile
    // indexes); `index` still names the entry for later changes.
    std::optional<std::string> rawIndex;
    // The plaintext of the value as sent, instead of the encoded action data.
    std::optional<std::string> rawPlaintext;
  };
  struct PatchOptions {
    bool badPatchMAC = false;
    bool badSnapshotMAC = false;
    // Flips a ciphertext bit of the first mutation's value.
    bool badValueMAC = false;
    // The mutations go on the media host; the patch references them.
    bool external = false;
  };

  // host: where snapshots and external mutation lists go (may be null when
  // neither is used).
  explicit AppStateService(MediaHost* host = nullptr);

  // The key the following patches and snapshots are made with.
  void SetKey(const std::string& id, const std::string& data, int64_t timestamp = 1);
  const std::string& KeyID() const { return keyID_; }

  // Appends a patch of the changes to a collection; returns its version.
  uint64_t AddPatch(const std::string& name, const std::vector<Change>& changes,
                    const PatchOptions& options);
  uint64_t AddPatch(const std::string& name, const std::vector<Change>& changes) {
    return AddPatch(name, changes, PatchOptions());
  }

  // The collection's live records as a snapshot at its current version.
  WAServerSync::SyncdSnapshot Snapshot(const std::string& name, bool bad_mac = false) const;
  // The patches after a version, in order.
  std::vector<WAServerSync::SyncdPatch> PatchesAfter(const std::string& name, uint64_t version) const;
  uint64_t Version(const std::string& name) const;
  std::array<uint8_t, 128> Hash(const std::string& name) const;

  // The answer to a "w:sync:app:state" request; other requests get the
  // default action.
  IQAction Answer(const binary::Node& iq);
  bool IsSyncRequest(const binary::Node& iq) const;
  // Patches per answer; more are announced with has_more_patches.
  void SetPatchesPerAnswer(size_t n);
  // The next snapshot sent has a wrong MAC.
  void CorruptNextSnapshot();
  struct Request {
    std::string name;
    bool snapshot = false;
    uint64_t version = 0;  // the version asked from (0 with a snapshot)
  };
  std::vector<Request> Requests() const;

  // "server_sync" naming the collections at their current versions.
  binary::Node ServerSyncNotification(const std::vector<std::string>& names) const;
  // The phone's key share of the current key.
  WAWebProtobufsE2E::Message KeyShare() const;
  // Whether a message is the client's request for app-state keys, and which.
  static std::vector<std::string> RequestedKeys(const WAWebProtobufsE2E::Message& msg);

 private:
  struct Live {
    WAServerSync::SyncdRecord record;
    std::string valueMAC;
  };
  struct Collection {
    uint64_t version = 0;
    std::array<uint8_t, 128> hash{};
    std::map<std::string, Live> live;  // by index MAC
    std::vector<WAServerSync::SyncdPatch> patches;
  };
  struct Keys {
    std::string index, encryption, valueMAC, snapshotMAC, patchMAC;
  };
  Keys ExpandKeys() const;
  WAServerSync::SyncdMutation Encode(const Change& change, const Keys& keys) const;
  std::string SnapshotMACOf(const Collection& c, const std::string& name, const Keys& keys) const;
  WAServerSync::SyncdSnapshot SnapshotLocked(const std::string& name, bool bad_mac) const;

  MediaHost* host_;
  mutable std::mutex mu_;
  std::string keyID_;
  std::string keyData_;
  int64_t keyTimestamp_ = 1;
  std::map<std::string, Collection> collections_;
  size_t perAnswer_ = 100;
  bool corruptNextSnapshot_ = false;
  std::vector<Request> requests_;
};

}  // namespace wasim
