// Prekeys on the wire: the constants of the supply kept on the service and
// the conversions between prekeys and their nodes.
#pragma once

#include <chrono>
#include <vector>

#include "binary/node.h"
#include "store/keys.h"

namespace client {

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

}  // namespace client
