// Verification of the certificate chain the service presents in its hello:
// an intermediate certificate signed by the certificate root key and a leaf
// certificate, signed by the intermediate, whose key is the service's Noise
// static key.
#pragma once

#include <span>

#include "store/keys.h"
#include "types/service_values.h"
#include "util/error.h"

namespace client {

// The root the service's intermediate certificates are signed with.
inline constexpr store::Key32 kDefaultCertRootKey = service::kCertRootKey;

// Checks the decrypted chain against root_key and the decrypted server
// static key. Validity times are not checked.
util::Error verifyServerCert(std::span<const uint8_t> cert_decrypted,
                             std::span<const uint8_t> static_decrypted,
                             const store::Key32& root_key = kDefaultCertRootKey);

}  // namespace client
