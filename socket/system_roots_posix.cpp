/*
 * Points the context at OpenSSL's default certificate locations and turns a failure into OpenSSL's
 * own error text.
 */
#include <openssl/err.h>

#include "socket/system_roots.h"

namespace transport {

util::Error LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return util::Error();
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return util::NewError("{}", buf);
}

}  // namespace transport
