// Durations in the text form our logs and messages use: "1h0m0s", "1.5s",
// "250ms", "10µs", "0s". Including this header lets "%v"/"%s" print any
// std::chrono::duration that way (and "%d" as its count of nanoseconds).
#pragma once

#include <chrono>
#include <string>

#include "util/format.h"

namespace util {

std::string FormatDuration(std::chrono::nanoseconds d);

template <class Rep, class Period>
struct Formatter<std::chrono::duration<Rep, Period>> {
  static std::string TypeName() { return "time.Duration"; }
  static void Format(std::string& out, const std::chrono::duration<Rep, Period>& v,
                     const FormatSpec& fs) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    if (fs.verb == 'd' || fs.verb == 'x' || fs.verb == 'X') {
      FormatInt(out, static_cast<int64_t>(ns.count()), fs, TypeName());
    } else {
      FormatString(out, FormatDuration(ns), fs);
    }
  }
};

}  // namespace util
