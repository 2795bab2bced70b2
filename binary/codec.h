// The compact binary form of nodes: Marshal writes a payload, Unpack removes
// the flags byte (inflating compressed payloads) and Unmarshal decodes one
// node. Decoding never trusts its input: malformed or truncated bytes give
// an error, never a crash or a read outside the buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "binary/bytes.h"
#include "binary/node.h"
#include "util/result.h"

namespace binary {

// The payload for one node: the flags byte 0 (not compressed) followed by
// the encoded node. The node is written into a working buffer the calling
// thread keeps between encodings (up to 1 MiB of it; see encoder_buffer.h)
// and the result is a copy of exactly the bytes written.
//
// A size the wire cannot hold (a list of 65536 items or more, counting a
// node's tag, attributes and content as its items; a byte string of
// 2^31 - 1 bytes or more) makes TryMarshal fail with "list is too large: %d"
// or "length is too large: %d" (ErrListTooLarge, ErrLengthTooLarge). Nodes
// whose sizes can follow outside input (device lists, peers' data) go
// through TryMarshal. Marshal and EncodeNode are for nodes whose sizes the
// caller's own constants bound: for them such a size is a programming error
// and aborts with the same text.
[[nodiscard]] util::Result<std::vector<uint8_t>> TryMarshal(const Node& node);
std::vector<uint8_t> Marshal(const Node& node);
// The encoded node without the flags byte, appended to `out`.
void EncodeNode(const Node& node, std::vector<uint8_t>& out);

// Reads and removes the flags byte. With the bit of value 2 set the rest is
// a zlib stream, inflated completely; otherwise the rest is returned as a
// view of the same buffer. An empty payload is an error.
util::Result<Bytes> Unpack(const Bytes& payload);
// The same with a bound on the inflated size; a larger stream fails with
// "inflated payload is larger than %d bytes" instead of exhausting memory.
util::Result<Bytes> Unpack(const Bytes& payload, size_t max_inflated);

// Decodes exactly one node; bytes left over are an error. Byte content of
// the result refers to `data`'s buffer, which it keeps alive.
util::Result<Node> Unmarshal(const Bytes& data);

// Limits that keep hostile input from exhausting the stack or memory: the
// nesting depth of lists and nodes, and the size a compressed payload may
// inflate to (frames carry at most 16 MiB).
inline constexpr int kMaxNodeDepth = 256;
inline constexpr size_t kMaxInflatedSize = size_t{256} << 20;

}  // namespace binary
