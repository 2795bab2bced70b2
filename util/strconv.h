// Decimal number parsing with errors that say what failed and why, e.g.
//   strconv.Atoi: parsing "x": invalid syntax
//   strconv.ParseUint: parsing "300": value out of range
// The reason (ErrSyntax or ErrRange) stays reachable with Is(), and the
// NumError itself with As<NumError>().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace util {

// Fixed reasons: "invalid syntax" and "value out of range".
const Error& ErrSyntax();
const Error& ErrRange();

class NumError : public ErrorBase {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {err_}; }

  const std::string& Func() const { return func_; }  // "Atoi", "ParseInt", "ParseUint"
  const std::string& Num() const { return num_; }    // the input
  const Error& Err() const { return err_; }          // ErrSyntax() or ErrRange()

 private:
  std::string func_;
  std::string num_;
  Error err_;
};

// Signed decimal with an optional leading "+" or "-", fitting in `bits`
// (8, 16, 32 or 64) bits. No spaces, no prefixes.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
// Unsigned decimal (no sign) fitting in `bits` bits.
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// ParseInt for 64 bits, reported as "Atoi".
Result<int64_t> Atoi(std::string_view s);

}  // namespace util
