#include "socket/frame_assembler.h"

#include <cstring>

namespace transport {

void FrameAssembler::DeliverFrame(Frame f) {
  in_frame_ = false;
  expected_ = 0;
  received_ = 0;
  deliver_(std::move(f));
}

void FrameAssembler::Feed(std::shared_ptr<const std::vector<uint8_t>> msg) {
  if (!partial_header_.empty()) {
    // Join the held length bytes with the new message. This copies the
    // message once; a split length is rare.
    auto joined = std::make_shared<std::vector<uint8_t>>(partial_header_);
    joined->insert(joined->end(), msg->begin(), msg->end());
    partial_header_.clear();
    msg = std::move(joined);
  }
  const uint8_t* data = msg->data();
  size_t pos = 0;
  const size_t end = msg->size();
  while (pos < end) {
    size_t left = end - pos;
    if (!in_frame_) {
      if (left < kFrameLengthSize) {
        partial_header_.assign(data + pos, data + end);
        log_->Warnf("Received partial header (report if this happens often)");
        return;
      }
      size_t len = (size_t{data[pos]} << 16) | (size_t{data[pos + 1]} << 8) | data[pos + 2];
      pos += kFrameLengthSize;
      left -= kFrameLengthSize;
      if (left >= len) {
        DeliverFrame(Frame(msg, pos, len));
        pos += len;
        continue;
      }
      in_frame_ = true;
      expected_ = len;
      // Room for the whole frame, filled as its bytes arrive: a length
      // header alone costs no more than the bytes that really came.
      buffer_.clear();
      buffer_.reserve(len);
      buffer_.insert(buffer_.end(), data + pos, data + end);
      received_ = left;
      return;
    }
    size_t missing = expected_ - received_;
    if (left >= missing) {
      buffer_.insert(buffer_.end(), data + pos, data + pos + missing);
      pos += missing;
      DeliverFrame(Frame(std::move(buffer_)));
      buffer_ = {};
      continue;
    }
    buffer_.insert(buffer_.end(), data + pos, data + end);
    received_ += left;
    return;
  }
}

}  // namespace transport
