// App-state keys: asking the own phone for keys the store lacks (at most
// once a day per key), and the key shares the phone answers with.
#include <fmt/ranges.h>

#include "client/appstate/appstate_sync.h"
#include "client/client_impl.h"
#include "util/format.h"

namespace client {
namespace {

// Remembers in appStateKeyRequests, under appStateKeyRequestsLock, when a key id was last asked
// for, by its hex form. The request side filters a patch list's missing ids through that map and
// sends the rest in one peer message. The answer side stores the shared keys before it fetches any
// patches, and uses the same map to tell whether a share holds a key that was asked for.
constexpr auto kKeyRequestInterval = std::chrono::hours(24);

}  // namespace

void AppStateSync::requestMissingAppStateKeys(const util::Context& ctx, const appstate::PatchList& list) {
  std::vector<std::vector<uint8_t>> missing = proc->GetMissingKeyIDs(ctx, list);
  std::vector<std::vector<uint8_t>> wanted;
  {
    // Check and mark share one exclusive lock, so two threads missing the same key cannot both
    // pick it.
    std::unique_lock<std::shared_mutex> lk(appStateKeyRequestsLock);
    const auto at = now();
    for (auto& id : missing) {
      const std::string hex = util::HexEncode(id);
      auto it = appStateKeyRequests.find(hex);
      // A key asked for at 10:00 is skipped at 09:59 the next day but asked for again at 10:00,
      // when the difference is no longer below the interval.
      if (it != appStateKeyRequests.end() && at - it->second < kKeyRequestInterval) {
        continue;
      }
      appStateKeyRequests[hex] = at;
      wanted.push_back(std::move(id));
    }
  }
  // Called after unlocking, so a slow send does not hold up key shares, which need the same lock.
  requestAppStateKeys(ctx, wanted);
}

void AppStateSync::requestAppStateKeys(const util::Context& ctx,
                                     const std::vector<std::vector<uint8_t>>& key_ids) {
  const std::optional<types::JID> own = cli.Store->GetID();
  if (key_ids.empty() || !own) return;
  WAWebProtobufsE2E::Message msg;
  auto* proto = msg.mutable_protocolmessage();
  proto->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  std::vector<std::string> hex;
  for (const auto& id : key_ids) {
    hex.push_back(util::HexEncode(id));
    proto->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(
        std::string(id.begin(), id.end()));
  }
  cli.Log->Infof("Sending key request for app state keys [{}]", fmt::join(hex, " "));
  SendOptions opts;
  opts.Peer = true;
  auto [resp, err] = cli.SendMessage(ctx, own->ToNonAD(), msg, opts);
  if (!err.ok()) cli.Log->Warnf("Failed to send app state key request: {}", err);
}

void AppStateSync::handleAppStateSyncKeyShare(const util::Context& ctx,
                                            const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
  cli.Log->Debugf("Got {} new app state keys", share.keys_size());
  bool only_if_not_synced = true;
  {
    std::shared_lock<std::shared_mutex> lk(appStateKeyRequestsLock);
    for (const auto& key : share.keys()) {
      const std::string& id = key.keyid().keyid();
      std::string fingerprint;
      // A key skipped here is neither stored nor checked against the requests below.
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        cli.Log->Errorf("Failed to marshal fingerprint of app state sync key {}", util::HexEncode(id, true));
        continue;
      }
      // Only presence counts, not age. If just the second of three keys was requested, the flag
      // turns false and stays so for all the fetches below.
      if (appStateKeyRequests.count(util::HexEncode(id)) != 0) {
        only_if_not_synced = false;
      }
      store::AppStateSyncKey stored;
      stored.Data.assign(key.keydata().keydata().begin(), key.keydata().keydata().end());
      stored.Fingerprint.assign(fingerprint.begin(), fingerprint.end());
      stored.Timestamp = key.keydata().timestamp();
      util::Error err = cli.Store->AppStateKeys
                            ? cli.Store->AppStateKeys->PutAppStateSyncKey(
                                  ctx, std::vector<uint8_t>(id.begin(), id.end()), stored)
                            : util::NewError("no app state key store");
      if (!err.ok()) {
        cli.Log->Errorf("Failed to store app state sync key {}: {}", util::HexEncode(id, true), err);
      } else {
        cli.Log->Debugf("Received app state sync key {} (ts: {})", util::HexEncode(id, true),
                    key.keydata().timestamp());
      }
    }
  }
  // Runs once the loop has stored what it could and the lock is free. A failed fetch does not stop
  // the next.
  for (const char* name : appstate::kAllPatchNames) {
    if (util::Error err = FetchAppState(ctx, name, /*full_sync=*/false, only_if_not_synced); !err.ok()) {
      cli.Log->Errorf("Failed to do initial fetch of app state {}: {}", name, err);
    }
  }
}

}  // namespace client
