// Bounded zlib inflation (see inflate.h).
#include "client/history/inflate.h"

#include <zlib.h>

#include <algorithm>

namespace history {

// Checks the header by hand so that a wrong one can be told apart from damaged data. For example,
// 0x78 0x9c passes: the low four bits of 0x78 are 8, 0x789c is 30876 = 31 * 996, and bit 0x20 of
// the second byte is clear.
util::Result<std::string> InflateBounded(util::ByteView compressed, size_t max_size,
                                         bool* header_error) {
  *header_error = false;
  // The two header bytes: deflate, a check sum that holds, no preset
  // dictionary.
  if (compressed.size() < 2 || (compressed[0] & 0x0f) != 8 ||
      ((compressed[0] << 8) | compressed[1]) % 31 != 0 || (compressed[1] & 0x20) != 0) {
    *header_error = true;
    return util::NewError("zlib: invalid header");
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    *header_error = true;
    return util::NewError("zlib: {}", zs.msg ? zs.msg : "init failed");
  }
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int rc = Z_OK;
  constexpr size_t kStep = 64 * 1024;
  while (rc != Z_STREAM_END) {
    // The output may grow to one byte past the limit, which separates a stream that just fits from
    // one that is too long. With max_size 100 the room is 101 bytes: a 100-byte result reaches the
    // stream's end, while a longer one fills 101 and is refused after the loop.
    if (out.size() >= max_size + 1) break;
    const size_t room = std::min(kStep, max_size + 1 - out.size());
    const size_t old = out.size();
    out.resize(old + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Trims the string to the bytes inflate really wrote.
    out.resize(old + room - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // No progress with no input left means the stream was cut short. With input remaining, the
    // same code is harmless, and the next round offers new output room.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return util::NewError("unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "error";
      inflateEnd(&zs);
      return util::NewError("zlib: {}", msg);
    }
  }
  inflateEnd(&zs);
  if (out.size() > max_size) {
    return util::NewError("history sync data inflates to more than {} bytes", max_size);
  }
  return out;
}

}  // namespace history
