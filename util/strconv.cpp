/*
 * Parses decimal text into integers of a chosen bit width and reports failures as NumError values.
 * The public functions turn the width into a minimum and maximum, then the shared Parse template
 * checks syntax first and range second. Both reasons are single static errors, wrapped together
 * with the function name and the input.
 */
#include "util/strconv.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <type_traits>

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
  return fmt::format("strconv.{}: parsing {:?}: {}", func_, num_, err_);
}

namespace {

Error NumErr(const char* func, std::string_view s, const Error& reason) {
  return Error(std::make_shared<NumError>(func, std::string(s), reason));
}

// Widths outside 1 to 64 mean 64, which keeps the shifts below valid.
int ClampBits(int bits) { return (bits <= 0 || bits > 64) ? 64 : bits; }

// Whole-text decimal parse: anything but digits (after an optional sign for
// signed types) is a syntax error, even when the digits alone overflow.
template <class T>
Result<T> Parse(const char* func, std::string_view s, T min, T max) {
  std::string_view digits = s;
  if constexpr (std::is_signed_v<T>) {
    // from_chars takes "-" but not "+"; a sign may come only once.
    if (!digits.empty() && digits[0] == '+') {
      digits.remove_prefix(1);
      // Without this check "+-5" would be read as -5.
      if (!digits.empty() && digits[0] == '-') return NumErr(func, s, ErrSyntax());
    }
  }
  T v{};
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // On overflow from_chars still moves ptr past all the digits, so a long number followed by "x"
  // is a syntax error, not a range error.
  if (digits.empty() || ptr != end || ec == std::errc::invalid_argument) {
    return NumErr(func, s, ErrSyntax());
  }
  if (ec == std::errc::result_out_of_range || v < min || v > max) {
    return NumErr(func, s, ErrRange());
  }
  return v;
}

Result<int64_t> ParseIntAs(const char* func, std::string_view s, int bits) {
  bits = ClampBits(bits);
  // For 8 bits max is 127, and -max - 1 gives -128 without overflowing.
  const int64_t max =
      bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  return Parse<int64_t>(func, s, -max - 1, max);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseIntAs("ParseInt", s, bits); }

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 64); }

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  bits = ClampBits(bits);
  // Shifting by 64 would be undefined, hence the separate case; 8 bits give 255.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                  : (uint64_t{1} << bits) - 1;
  return Parse<uint64_t>("ParseUint", s, 0, max);
}

}  // namespace util
