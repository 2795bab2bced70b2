// Received frame payloads: the flags byte (with optional zlib), then one
// encoded node. Whatever the bytes, decoding ends in a node or an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "binary/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  binary::Bytes payload(std::vector<uint8_t>(data, data + size));
  // A smaller inflation bound than the client's keeps each run fast; the
  // bound itself is what is being checked.
  auto unpacked = binary::Unpack(payload, size_t{1} << 20);
  if (!unpacked.ok()) return 0;
  auto node = binary::Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  // Printing walks every value the decoder produced.
  (void)node->XMLString();
  // The encoder writes without per-byte checks inside a size bound it
  // computes first; whatever the decoder produced must stay within it.
  (void)binary::Marshal(*node);
  return 0;
}
