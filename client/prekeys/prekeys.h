// Prekeys on the wire: the constants of the supply kept on the service, the
// conversions between prekeys and their nodes, and fetching other devices'
// prekey bundles to start sessions with them.
//
// This folder, client/prekeys/, keeps the service's supply of our prekeys
// topped up and fetches other devices' bundles.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "binary/node.h"
#include "store/keys.h"
#include "store/signal_session.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace client {

class ClientImpl;

// ---- Upload side (prekey_upload.cpp) ----

// Fewer one-time prekeys than this on the service (or uploaded from the
// store) asks for a new batch.
inline constexpr int kMinPreKeyCount = 5;
// Prekeys per upload.
inline constexpr int kWantedPreKeyCount = 50;
// A second upload this soon after a successful one first asks the service
// whether the first already refilled it.
inline constexpr std::chrono::minutes kPreKeyUploadRaceWindow{10};

// "key" (or "skey" with a "signature" child for a signed prekey) holding
// "id" (the low three bytes of KeyID, big-endian) and "value".
binary::Node preKeyToNode(const store::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<store::PreKey>& keys);

// ---- Fetching bundles (prekey_fetch.cpp) ----

// One device's answer to a bundle fetch: the bundle, or why there is none.
struct PreKeyResp {
  std::optional<store::sig::PreKeyBundle> bundle;
  util::Error err;
};
// Keyed by the "jid" of each answer; devices the service left out have no
// entry.
using PreKeyFetchResult = std::map<types::JID, PreKeyResp>;

// Asks the service for the bundles of the given devices in one request.
[[nodiscard]] util::Result<PreKeyFetchResult> fetchPreKeys(ClientImpl& cli,
                                                           const util::Context& ctx,
                                                           const std::vector<types::JID>& devices);

// Reads one "user" element of a fetch answer.
[[nodiscard]] util::Result<store::sig::PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id,
                                                                        const binary::Node& node);
// Reads a "key" or "skey" element (the signature only for "skey").
[[nodiscard]] util::Result<store::PreKey> nodeToPreKey(const binary::Node& node);

// What the prekey room keeps: one upload at a time, and the time of the
// last successful one (the epoch until then).
struct PreKeyUploadState {
  std::mutex uploadPreKeysLock;
  std::chrono::system_clock::time_point lastPreKeyUpload GUARDED_BY(uploadPreKeysLock){};
};

}  // namespace client
