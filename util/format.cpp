/*
 * Turns bytes into hex text; the text overload only reinterprets its characters as unsigned bytes
 * and hands them to the span overload.
 */
#include "util/format.h"

namespace util {

std::string HexEncode(std::span<const uint8_t> b, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    // High half first: byte 0x3A becomes "3a".
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view s, bool upper) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                   upper);
}

}  // namespace util
