// WebSocket messages as the read pump receives them: the input is cut into
// messages at the positions its first bytes choose, and every frame the
// reassembler delivers must lie within what was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "socket/frame_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cuts = data[0] % 8;
  if (size < 1 + cuts) return 0;
  const uint8_t* cut_bytes = data + 1;
  const uint8_t* body = data + 1 + cuts;
  const size_t body_size = size - 1 - cuts;

  size_t delivered = 0;
  transport::FrameAssembler assembler(util::NoopLogger(), [&](const transport::Frame& f) {
    delivered += f.size() + transport::kFrameLengthSize;
    if (f.size() > transport::kFrameMaxSize) std::abort();
  });
  size_t pos = 0;
  for (size_t i = 0; i <= cuts && pos <= body_size; ++i) {
    size_t len = i == cuts ? body_size - pos : std::min<size_t>(cut_bytes[i], body_size - pos);
    assembler.Feed(std::make_shared<const std::vector<uint8_t>>(body + pos, body + pos + len));
    pos += len;
  }
  if (delivered > body_size) std::abort();
  return 0;
}
