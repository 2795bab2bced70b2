// One complete frame received from the service: a read-only view into a
// shared buffer. A frame that arrived whole inside one WebSocket message
// shares that message's buffer (no copy); a frame reassembled from several
// messages owns a buffer of exactly its length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace transport {

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::vector<uint8_t> owned)
      : buf_(std::make_shared<const std::vector<uint8_t>>(std::move(owned))),
        off_(0),
        len_(buf_->size()) {}
  // Stops nothing: callers guarantee off + len <= buf->size().
  Frame(std::shared_ptr<const std::vector<uint8_t>> buf, size_t off, size_t len)
      : buf_(std::move(buf)), off_(off), len_(len) {}

  const uint8_t* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view by design
  std::vector<uint8_t> ToVector() const { return {data(), data() + len_}; }

  // True when this frame shares the given buffer (used to check that whole
  // frames are not copied).
  bool SharesBuffer(const std::vector<uint8_t>* buf) const { return buf_.get() == buf; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace transport
