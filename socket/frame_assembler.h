// Splits a stream of WebSocket messages into length-prefixed frames: 3 bytes
// of big-endian length, then that many bytes. Frames may be cut anywhere
// across messages, including inside the 3-byte length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "socket/frame.h"
#include "util/logger.h"

namespace transport {

// Largest payload a frame can carry (the length field is 24 bits).
inline constexpr size_t kFrameMaxSize = (size_t{1} << 24) - 1;
inline constexpr size_t kFrameLengthSize = 3;

class FrameAssembler {
 public:
  // deliver is called once per complete frame, in order.
  using Deliver = std::function<void(Frame)>;

  FrameAssembler(util::LoggerPtr log, Deliver deliver)
      : log_(std::move(log)), deliver_(std::move(deliver)) {}

  // Consumes one whole message. A frame lying wholly inside the message
  // shares its buffer; only frames cut across messages are copied, into a
  // buffer of exactly their length.
  void Feed(std::shared_ptr<const std::vector<uint8_t>> msg);

  // State, for tests.
  bool InFrame() const { return in_frame_; }
  size_t PendingHeaderSize() const { return partial_header_.size(); }

 private:
  void DeliverFrame(Frame f);

  util::LoggerPtr log_;
  Deliver deliver_;
  // A frame in progress: its expected length, the body bytes received so far.
  bool in_frame_ = false;
  size_t expected_ = 0;
  size_t received_ = 0;
  std::vector<uint8_t> buffer_;
  // Up to two bytes of a length that arrived alone.
  std::vector<uint8_t> partial_header_;
};

}  // namespace transport
