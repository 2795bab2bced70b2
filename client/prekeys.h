// Prekeys on the wire: converting between prekeys and their nodes, and
// fetching other devices' prekey bundles to start sessions with them.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "binary/node.h"
#include "store/keys.h"
#include "store/signal_session.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace client {

class ClientImpl;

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

}  // namespace client
