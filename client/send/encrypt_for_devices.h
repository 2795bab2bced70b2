// Preparing plaintexts for per-device encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "types/jid.h"
#include "util/result.h"

namespace client {

struct MarshaledMessage {
  std::vector<uint8_t> plaintext;
  // The copy for the account's own other devices (absent for groups and
  // channels).
  std::optional<std::vector<uint8_t>> dsmPlaintext;
};

// Encodes the message and, unless `to` is a group or a channel, its copy
// for the own devices. A missing message to a channel encodes to nothing.
[[nodiscard]] util::Result<MarshaledMessage> marshalMessage(
    const types::JID& to, const WAWebProtobufsE2E::Message* message);

// Appends 1 to 15 random-length padding bytes, each equal to the count.
std::vector<uint8_t> padMessage(std::vector<uint8_t> plaintext);

}  // namespace client
