// The version this client announces to the service, and its build hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace client {

// Three version numbers, printed "primary.secondary.tertiary".
struct WAVersionContainer {
  uint32_t Primary = 0;
  uint32_t Secondary = 0;
  uint32_t Tertiary = 0;

  // The numbers in decimal joined with ".".
  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;

  friend bool operator==(const WAVersionContainer&, const WAVersionContainer&) = default;
};

// The fixed client version.
inline constexpr WAVersionContainer kClientVersion{2, 3000, 1022781640};

// kClientVersion.Hash(), computed once on first use.
const std::array<uint8_t, 16>& BuildHash();

}  // namespace client
