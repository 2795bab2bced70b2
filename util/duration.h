// Durations in the text form our logs and messages use: "1h0m0s", "1.5s",
// "250ms", "10µs", "0s". Including this header lets fmt print any
// std::chrono::duration that way ("{}", with width and alignment). Do not
// include <fmt/chrono.h> beside it: that header brings fmt's own duration
// form, and the two specialisations would collide at compile time.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace util {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace util

template <class Rep, class Period>
struct fmt::formatter<std::chrono::duration<Rep, Period>> : fmt::formatter<std::string_view> {
  auto format(const std::chrono::duration<Rep, Period>& d, format_context& ctx) const {
    const std::string text =
        util::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
