#include "util/strconv.h"

#include <limits>

#include "util/format.h"

namespace util {

const Error& ErrSyntax() {
  static const Error err = Error::New("invalid syntax");
  return err;
}

const Error& ErrRange() {
  static const Error err = Error::New("value out of range");
  return err;
}

std::string NumError::Text() const {
  return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Message();
}

namespace {

Error NumErr(const char* func, std::string_view s, const Error& reason) {
  return Error(std::make_shared<NumError>(func, std::string(s), reason));
}

// Parses digits only; sets *overflow when the value exceeds `max`.
bool ParseDigits(std::string_view s, uint64_t max, uint64_t* out, bool* overflow) {
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (*overflow) continue;  // keep checking syntax
    if (v > (max - d) / 10) {
      *overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

int ClampBits(int bits) { return (bits <= 0 || bits > 64) ? 64 : bits; }

Result<int64_t> ParseIntAs(const char* func, std::string_view s, int bits) {
  bits = ClampBits(bits);
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t pos_max = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t limit = neg ? pos_max + 1 : pos_max;
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(digits, limit, &v, &overflow)) return NumErr(func, s, ErrSyntax());
  if (overflow) return NumErr(func, s, ErrRange());
  if (neg) {
    // -(2^63) has no positive counterpart; negate in unsigned space.
    return static_cast<int64_t>(~v + 1);
  }
  return static_cast<int64_t>(v);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseIntAs("ParseInt", s, bits); }

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 64); }

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  bits = ClampBits(bits);
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                  : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(s, max, &v, &overflow)) return NumErr("ParseUint", s, ErrSyntax());
  if (overflow) return NumErr("ParseUint", s, ErrRange());
  return v;
}

}  // namespace util
