/*
 * Turns a nanosecond count into short text by choosing one unit below a second and splitting
 * larger values into hours, minutes and seconds, with AppendFrac writing the decimal part.
 */
#include "util/duration.h"

#include <cstdint>

namespace util {

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare
// point) dropped.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  const uint64_t whole = v / div;
  uint64_t frac = v % div;
  out += std::to_string(whole);
  if (frac == 0) return;
  // Fixed width keeps the fraction's leading zeros: v = 1050000 with prec 6 gives "050000",
  // trimmed to "05", hence "1.05".
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Magnitude in unsigned space so the most negative value is exact.
  const uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1000 * 1000) {
    AppendFrac(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000 * 1000 * 1000) {
    AppendFrac(out, u, 6);
    out += "ms";
  } else {
    const uint64_t secs = u / 1000000000;
    const uint64_t mins = secs / 60;
    const uint64_t hours = mins / 60;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    // Tests total minutes, not the remainder, so an exact hour still prints "1h0m0s".
    if (mins > 0) {
      out += std::to_string(mins % 60);
      out += 'm';
    }
    // Seconds and remainder are joined back into nanoseconds: 3661.5 s leaves 1500000000 here and
    // prints "1h1m1.5s".
    AppendFrac(out, (secs % 60) * 1000000000 + u % 1000000000, 9);
    out += 's';
  }
  return out;
}

}  // namespace util
