// <windows.h> without the min/max macros and the rarely used APIs; the
// certificate store API comes from <wincrypt.h>, which must precede OpenSSL's
// headers (they undo its clashing X509_NAME macros).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// <wincrypt.h> needs <windows.h> first.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/x509.h>

#include "socket/system_roots.h"

namespace transport {

util::Error LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return util::NewError("cannot open the ROOT certificate store: error {}",
                          static_cast<unsigned long>(GetLastError()));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    // A certificate OpenSSL cannot parse is one root fewer, not a failure.
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(roots, 0);
  if (added == 0) return util::NewError("the ROOT certificate store holds no usable certificate");
  return util::Error();
}

}  // namespace transport
