// The service's reading of the client payload a client sends in its last
// handshake message: a login of a paired device (username and device) or
// the registration of a new companion device (its keys and properties).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/WACompanionReg.pb.h"
#include "proto/WAWebProtobufsWa6.pb.h"
#include "store/keys.h"
#include "tools/wasim/connection.h"
#include "util/crypto.h"
#include "util/result.h"

namespace wasim {

// The keys of a registration, decoded and length-checked.
struct Registration {
  uint32_t registration_id = 0;
  store::Key32 identity_key{};
  uint32_t signed_prekey_id = 0;
  store::Key32 signed_prekey{};
  store::Signature64 signed_prekey_signature{};
  std::array<uint8_t, 16> build_hash{};
  WACompanionReg::DeviceProps device_props;
};

struct LoginRequest {
  WAWebProtobufsWa6::ClientPayload payload;
  // Set for a registration, unset for a login.
  std::optional<Registration> registration;
  // The account and device of a login.
  uint64_t username = 0;
  uint32_t device = 0;

  bool IsRegistration() const { return registration.has_value(); }
};

// Decodes a serialized client payload. A payload that is neither a
// well-formed registration (every key field present with its length) nor a
// login (username present) is an error.
util::Result<LoginRequest> ParseClientPayload(util::ByteView payload);

// Checks the registration's signed prekey signature with its identity key.
bool VerifyRegistrationSignature(const Registration& reg);

// What the service learns from a client's handshake.
struct Login {
  HandshakeResult handshake;
  LoginRequest request;
};

// Runs the service side of the handshake on c, presenting identity, and
// decodes the client payload.
util::Result<Login> AcceptLogin(Connection& c, const ServerIdentity& identity, util::Duration timeout);

}  // namespace wasim
