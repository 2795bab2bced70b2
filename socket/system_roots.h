// The operating system's trusted root certificates, for OpenSSL.
#pragma once

#include <openssl/ssl.h>

#include "util/error.h"

namespace transport {

// Makes `ctx` trust the system's root certificates. On Linux these are
// OpenSSL's default locations (the ca-certificates bundle). On Windows
// OpenSSL's defaults point into its own build folder, so the roots come
// from the user's "ROOT" certificate store instead.
util::Error LoadSystemRoots(SSL_CTX* ctx);

}  // namespace transport
