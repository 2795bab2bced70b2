// Text formatting is fmt's (compile-time checked format strings). This
// header adds what the project's own types need to take part:
//   - any type with `std::string String() const` prints as that text, with
//     the usual width and alignment ("{:>20}");
//   - HexEncode for byte strings, which logs and errors print as hex.
// Durations print through util/duration.h, errors through util/error.h.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

template <class T>
concept HasStringForm = std::is_class_v<T> && requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

std::string HexEncode(std::span<const uint8_t> b, bool upper = false);
std::string HexEncode(std::string_view s, bool upper = false);

}  // namespace util

template <class T>
requires util::HasStringForm<T> &&
    (!std::same_as<T, util::Error>)struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, format_context& ctx) const {
    const std::string text = v.String();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
