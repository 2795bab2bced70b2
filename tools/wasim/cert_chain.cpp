/*
 * Builds two-step certificate chains: the root key signs the intermediate certificate, and the
 * intermediate key signs the leaf. Each certificate carries its details as serialized bytes with a
 * signature over exactly those bytes. Both key pairs last as long as the authority object, so
 * every identity it issues checks against the same root public key.
 */
#include "tools/wasim/cert_chain.h"

#include <signal/curve.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/WACert.pb.h"
#include "store/signal_context.h"
#include "store/signal_ref.h"
#include "util/error.h"

namespace wasim {
namespace {

using NoiseCertificate = WACert::CertChain::NoiseCertificate;

std::string AsString(util::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Borrows the string's memory, so the string must outlive the view; MakeCert keeps `raw` in a
// local for that reason.
util::ByteView AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void MakeCert(NoiseCertificate* cert, uint32_t serial, uint32_t issuer_serial, const store::Key32& key,
              const CertChainOptions& opts, const store::Key32& signer_priv, bool corrupt) {
  NoiseCertificate::Details details;
  details.set_serial(serial);
  details.set_issuerserial(issuer_serial);
  details.set_key(AsString(key));
  details.set_notbefore(opts.not_before);
  details.set_notafter(opts.not_after);
  std::string raw = details.SerializeAsString();
  store::Signature64 signature = SignMessage(signer_priv, AsBytes(raw));
  // Flipping one bit after signing leaves the length at 64 bytes and the details intact, so just
  // the signature check can fail.
  if (corrupt) signature[10] ^= 0x01;
  cert->set_details(raw);
  cert->set_signature(AsString(signature));
}

}  // namespace

// Ends the process through util::Fatal instead of returning an error, so callers need no failure
// path.
store::Signature64 SignMessage(const store::Key32& priv, util::ByteView message) {
  signal_context* ctx = store::sig::GlobalContext();
  store::sig::PrivateKey key;
  store::sig::Buffer signature;
  if (curve_decode_private_point(key.out(), priv.data(), priv.size(), ctx) != 0 ||
      curve_calculate_signature(ctx, signature.out(), key.get(), message.data(), message.size()) != 0 ||
      signature.size() != 64) {
    util::Fatal("wasim: failed to calculate a certificate signature");
  }
  store::Signature64 out;
  std::memcpy(out.data(), signature.data(), out.size());
  return out;
}

CertAuthority::CertAuthority() : root_(store::NewKeyPair()), intermediate_(store::NewKeyPair()) {}

util::Bytes CertAuthority::Chain(const store::Key32& static_pub, const CertChainOptions& opts) const {
  WACert::CertChain chain;
  MakeCert(chain.mutable_intermediate(), opts.intermediate_serial, opts.intermediate_issuer_serial,
           intermediate_.Pub, opts, root_.Priv, opts.corrupt_intermediate_signature);
  // With intermediate_serial 7 and leaf_issuer_serial unset, the leaf names issuer 7; setting it
  // to 8 breaks the link while both signatures still verify.
  MakeCert(chain.mutable_leaf(), opts.leaf_serial, opts.leaf_issuer_serial.value_or(opts.intermediate_serial),
           opts.leaf_key.value_or(static_pub), opts, intermediate_.Priv, opts.corrupt_leaf_signature);
  std::string raw = chain.SerializeAsString();
  return util::Bytes(raw.begin(), raw.end());
}

// If opts.leaf_key is set, the chain certifies that key while static_key stays the fresh pair,
// giving a mismatched identity.
ServerIdentity CertAuthority::NewIdentity(const CertChainOptions& opts) const {
  ServerIdentity id;
  id.static_key = util::crypto::X25519KeyPair::Generate();
  id.cert_payload = Chain(id.static_key.pub, opts);
  return id;
}

}  // namespace wasim
