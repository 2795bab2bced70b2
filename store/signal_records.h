// Transcoding between the Signal-protocol library's serialized session and
// sender-key records and the JSON records the device store keeps.
//
// JSON layout (fixed, because existing store files must stay readable):
//   session record: {"SessionState": state|null, "PreviousStates": [state]}
//   state: LocalIdentityPublic, LocalRegistrationID, NeedsRefresh,
//     PendingKeyExchange, PendingPreKey, PreviousCounter, ReceiverChains,
//     RemoteIdentityPublic, RemoteRegistrationID, RootKey, SenderBaseKey,
//     SenderChain, SessionVersion
//   chain: SenderRatchetKeyPublic, SenderRatchetKeyPrivate,
//     ChainKey {Key, Index}, MessageKeys [{CipherKey, MacKey, IV, Index}]
//   sender-key record: {"SenderKeyStates": [state]}
//   sender-key state: Keys [{Iteration, IV, CipherKey, Seed}], KeyID,
//     SenderChainKey {Iteration, ChainKey}, SigningKeyPrivate, SigningKeyPublic
// Byte strings are standard Base64 with padding; absent values are null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace store::sig {

util::Result<std::string> SessionRecordToJSON(std::span<const uint8_t> serialized);
util::Result<std::vector<uint8_t>> SessionRecordFromJSON(std::string_view json);

util::Result<std::string> SenderKeyRecordToJSON(std::span<const uint8_t> serialized);
util::Result<std::vector<uint8_t>> SenderKeyRecordFromJSON(std::string_view json);

}  // namespace store::sig
