// Frame payload unwrapping: the flags byte and optional zlib compression.
#include <zlib.h>

#include "binary/codec.h"
#include "binary/errors.h"
#include "util/format.h"

namespace binary {
namespace {

constexpr uint8_t kFlagCompressed = 2;

// Checks the two-byte zlib header (RFC 1950) the way opening a reader does,
// so a stream that is not zlib at all is told apart from one that breaks
// later.
util::Error CheckZlibHeader(const uint8_t* p, size_t n) {
  if (n < 2) return ErrEndOfInput();
  const unsigned cmf = p[0], flg = p[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return util::Error::New("zlib: invalid header");
  }
  if (flg & 0x20) return util::Error::New("zlib: invalid dictionary");
  return {};
}

util::Result<Bytes> Inflate(const uint8_t* p, size_t n, size_t limit) {
  if (auto err = CheckZlibHeader(p, n); !err.ok()) {
    return util::Wrap(err, "failed to create zlib reader");
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return util::Wrap(util::Error::New("zlib: init failed"), "failed to create zlib reader");
  }
  std::vector<uint8_t> out;
  out.resize(std::min<size_t>(std::max<size_t>(n * 4, 256), limit));
  zs.next_in = const_cast<Bytef*>(p);
  size_t consumed_total = 0;
  size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    // zlib counts in 32-bit units; feed large inputs in pieces.
    const size_t in_chunk = std::min<size_t>(n - consumed_total, 1u << 30);
    zs.next_in = const_cast<Bytef*>(p + consumed_total);
    zs.avail_in = static_cast<uInt>(in_chunk);
    if (produced == out.size()) {
      if (out.size() >= limit) {
        inflateEnd(&zs);
        return util::NewError("inflated payload is larger than {} bytes", limit);
      }
      out.resize(std::min(out.size() * 2, limit));
    }
    const size_t out_chunk = std::min<size_t>(out.size() - produced, 1u << 30);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out_chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed_total += in_chunk - zs.avail_in;
    produced += out_chunk - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (consumed_total == n && zs.avail_out != 0) {
        // All input used and the stream has not ended.
        inflateEnd(&zs);
        return ErrEndOfInput();
      }
      continue;
    }
    std::string msg = zs.msg ? zs.msg : "corrupt input";
    inflateEnd(&zs);
    if (rc == Z_DATA_ERROR && msg == "incorrect data check") {
      return util::Error::New("zlib: invalid checksum");
    }
    return util::Error::New("flate: " + msg);
  }
  inflateEnd(&zs);
  out.resize(produced);
  return Bytes(std::move(out));
}

}  // namespace

util::Result<Bytes> Unpack(const Bytes& payload, size_t max_inflated) {
  if (payload.empty()) return ErrEndOfInput();
  const uint8_t flags = payload[0];
  if (flags & kFlagCompressed) {
    return Inflate(payload.data() + 1, payload.size() - 1, max_inflated);
  }
  return payload.Sub(1);
}

util::Result<Bytes> Unpack(const Bytes& payload) { return Unpack(payload, kMaxInflatedSize); }

}  // namespace binary
