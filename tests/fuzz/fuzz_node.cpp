// Received frame payloads: the flags byte (with optional zlib), then one
// encoded node. Whatever the bytes, decoding ends in a node or an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "binary/codec.h"
#include "binary/encoder_buffer.h"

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
  // The encoder writes without per-byte checks into a buffer it grows when
  // a stretch of writes would not fit. Starting from a buffer of a size
  // taken from the input makes it grow at any point of the node; the bytes
  // must be those written into a large buffer from the start.
  binary::internal::ResetEncoderBuffer(size_t{1} << 20);
  const std::vector<uint8_t> want = binary::Marshal(*node);
  binary::internal::ResetEncoderBuffer(1 + (data[0] | (size_t{data[size - 1]} << 8)) % 1024);
  if (binary::Marshal(*node) != want) __builtin_trap();
  binary::internal::ResetEncoderBuffer(0);
  return 0;
}
