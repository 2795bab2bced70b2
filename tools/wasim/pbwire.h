// Just enough of the Protocol Buffers wire format for the simulator's side
// of the handshake messages: length-delimited fields, written and read
// without a schema. Reading never goes past the input and rejects malformed
// encodings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "util/crypto.h"
#include "util/result.h"

namespace wasim::pbwire {

void AppendVarint(util::Bytes& out, uint64_t v);
// A length-delimited field (bytes, text or an embedded message).
void AppendBytes(util::Bytes& out, uint32_t field, util::ByteView value);

// The length-delimited fields of a message by number (the last occurrence
// wins, as for a non-repeated field); other wire types are skipped.
struct Fields {
  std::map<uint32_t, util::ByteView> bytes;
  std::optional<util::ByteView> Get(uint32_t field) const {
    auto it = bytes.find(field);
    if (it == bytes.end()) return std::nullopt;
    return it->second;
  }
};
util::Result<Fields> Parse(util::ByteView msg);

}  // namespace wasim::pbwire
