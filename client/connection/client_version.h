// The version this client announces to the service, and its build hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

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

// The version announced from now on (the login and registration payloads
// and the build hash): kClientVersion until SetClientVersion changes it.
// The service refuses clients whose version has grown too old (405), so the
// operator may announce a newer one without a rebuild. Meant to be set
// before connecting; safe against concurrent payload building.
WAVersionContainer CurrentClientVersion();
void SetClientVersion(const WAVersionContainer& version);

// Hash() of the current version.
std::array<uint8_t, 16> BuildHash();

// "primary.secondary.tertiary": exactly three decimal numbers (digits only,
// each fitting 32 bits), none empty.
util::Result<WAVersionContainer> ParseClientVersion(std::string_view text);

}  // namespace client
