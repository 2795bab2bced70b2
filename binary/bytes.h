// Bytes: an immutable byte string that either owns its buffer or views a
// range of a shared buffer. Decoded nodes hand out views into the received
// payload; the shared owner keeps that payload alive for as long as any view
// of it exists, so no byte content is copied while decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace binary {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's buffer (no copy of the bytes).
  Bytes(std::vector<uint8_t> data)  // NOLINT: implicit by design
      : Bytes(std::make_shared<const std::vector<uint8_t>>(std::move(data))) {}
  explicit Bytes(std::shared_ptr<const std::vector<uint8_t>> data)
      : data_(data->data()), size_(data->size()), owner_(std::move(data)) {}
  // A copy of the given bytes.
  static Bytes Copy(std::span<const uint8_t> data) {
    return Bytes(std::vector<uint8_t>(data.begin(), data.end()));
  }
  static Bytes Copy(std::string_view data) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    return Bytes(std::vector<uint8_t>(p, p + data.size()));
  }
  // A view of [data, data + size) kept valid by `owner`.
  static Bytes View(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(begin(), end()); }
  std::string ToString() const { return std::string(view()); }

  // A view of part of these bytes sharing the same owner; the range is
  // clamped to the bytes that exist.
  Bytes Sub(size_t offset, size_t count = static_cast<size_t>(-1)) const {
    if (offset > size_) offset = size_;
    if (count > size_ - offset) count = size_ - offset;
    return View(owner_, data_ + offset, count);
  }

  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace binary
