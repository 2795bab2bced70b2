/*
 * Writes and reads messages held in memory. AppendBytes() puts a key and a length before the
 * value, both through AppendVarint(), and Parse() walks such a buffer key by key until it is used
 * up or an error ends it. The parsed values are views into the input, which must outlive them.
 */
#include "tools/wasim/pbwire.h"

#include "util/format.h"

namespace wasim::pbwire {

void AppendVarint(util::Bytes& out, uint64_t v) {
  // Seven bits per byte, lowest group first, with the high bit set on all but the last byte: 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void AppendBytes(util::Bytes& out, uint32_t field, util::ByteView value) {
  AppendVarint(out, (uint64_t{field} << 3) | 2);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

namespace {

bool ReadVarint(util::ByteView in, size_t& pos, uint64_t& v) {
  v = 0;
  // Reads ten bytes at most; a tenth with its high bit still set fails like input that ends early.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

util::Result<Fields> Parse(util::ByteView msg) {
  Fields f;
  size_t pos = 0;
  while (pos < msg.size()) {
    uint64_t key = 0;
    if (!ReadVarint(msg, pos, key)) return util::Error::New("proto: truncated field key");
    uint64_t field = key >> 3;
    if (field == 0 || field > 0x1fffffff) return util::Error::New("proto: invalid field number");
    uint64_t v = 0;
    switch (key & 7) {
      case 0:
        if (!ReadVarint(msg, pos, v)) return util::Error::New("proto: truncated varint");
        break;
      case 1:
        if (msg.size() - pos < 8) return util::Error::New("proto: truncated fixed64");
        pos += 8;
        break;
      case 5:
        if (msg.size() - pos < 4) return util::Error::New("proto: truncated fixed32");
        pos += 4;
        break;
      case 2:
        if (!ReadVarint(msg, pos, v)) return util::Error::New("proto: truncated length");
        // Compared with the bytes left, since pos + v could wrap around for a huge length.
        if (v > msg.size() - pos) return util::Error::New("proto: length past the end");
        f.bytes[static_cast<uint32_t>(field)] = msg.subspan(pos, static_cast<size_t>(v));
        pos += static_cast<size_t>(v);
        break;
      default:
        return util::NewError("proto: unsupported wire type {}", key & 7);
    }
  }
  return f;
}

}  // namespace wasim::pbwire
