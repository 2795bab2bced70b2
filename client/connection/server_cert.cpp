/*
 * Decides whether the static key received in a handshake belongs to a certificate chain that ends
 * at a given root key. Trust is passed down one step at a time: the root key verifies the
 * intermediate's details, the key inside those details verifies the leaf's details, and the key
 * inside the leaf must equal the static key. The order matters, because each set of details is
 * parsed only after its signature has been verified. The first failed step returns its error, and
 * an empty error means success.
 */
#include "client/connection/server_cert.h"

#include <algorithm>
#include <cstring>

#include "client/proto_parse.h"
#include "proto/WACert.pb.h"
#include "util/format.h"

namespace client {
namespace {

using NoiseCertificate = WACert::CertChain::NoiseCertificate;

constexpr size_t kSignatureSize = 64;
constexpr size_t kKeySize = 32;

// The view borrows the string's storage, so the string must outlive it and stay unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

util::Error ParseDetails(const std::string& raw, NoiseCertificate::Details& out) {
  if (util::Error err = ParseProto(Bytes(raw), out); !err.ok()) {
    return util::Wrap(err, "failed to unmarshal noise certificate details");
  }
  return {};
}

}  // namespace

util::Error verifyServerCert(std::span<const uint8_t> cert_decrypted,
                             std::span<const uint8_t> static_decrypted,
                             const store::Key32& root_key) {
  WACert::CertChain chain;
  if (util::Error err = ParseProto(cert_decrypted, chain); !err.ok()) {
    return util::Wrap(err, "failed to unmarshal noise certificate");
  }
  // Presence is checked for both certificates up front, so a missing field is reported as such and
  // not as a wrong length or a bad signature.
  if (!chain.has_intermediate() || !chain.intermediate().has_details() ||
      !chain.intermediate().has_signature() || !chain.has_leaf() || !chain.leaf().has_details() ||
      !chain.leaf().has_signature()) {
    return util::Error::New("missing parts of noise certificate");
  }
  const NoiseCertificate& intermediate = chain.intermediate();
  const NoiseCertificate& leaf = chain.leaf();
  if (intermediate.signature().size() != kSignatureSize) {
    return util::NewError("unexpected length of intermediate cert signature {} (expected {})",
                          intermediate.signature().size(), kSignatureSize);
  }
  if (leaf.signature().size() != kSignatureSize) {
    return util::NewError("unexpected length of leaf cert signature {} (expected {})",
                          leaf.signature().size(), kSignatureSize);
  }

  // The signature covers the serialized details exactly as received, so the raw bytes are
  // verified, not a re-encoded message.
  if (!store::VerifySignature(root_key, Bytes(intermediate.details()), Bytes(intermediate.signature()))) {
    return util::Error::New("failed to verify intermediate cert signature");
  }
  NoiseCertificate::Details intermediate_details;
  if (util::Error err = ParseDetails(intermediate.details(), intermediate_details); !err.ok())
    return err;
  // Serial 0 stands for the root as issuer: an intermediate that names another issuer is refused
  // even though its signature verified.
  if (intermediate_details.issuerserial() != 0) {
    return util::NewError("unexpected intermediate issuer serial {} (expected {})",
                          intermediate_details.issuerserial(), 0);
  }
  // Must come before the memcpy below, which reads exactly kKeySize bytes and would run past a
  // shorter key.
  if (intermediate_details.key().size() != kKeySize) {
    return util::NewError("unexpected length of intermediate cert key {} (expected {})",
                          intermediate_details.key().size(), kKeySize);
  }
  store::Key32 intermediate_key;
  std::memcpy(intermediate_key.data(), intermediate_details.key().data(), kKeySize);

  if (!store::VerifySignature(intermediate_key, Bytes(leaf.details()), Bytes(leaf.signature()))) {
    return util::Error::New("failed to verify leaf cert signature");
  }
  NoiseCertificate::Details leaf_details;
  if (util::Error err = ParseDetails(leaf.details(), leaf_details); !err.ok()) return err;
  if (leaf_details.issuerserial() != intermediate_details.serial()) {
    return util::NewError("unexpected leaf issuer serial {} (expected {})",
                          leaf_details.issuerserial(), intermediate_details.serial());
  }
  std::span<const uint8_t> leaf_key = Bytes(leaf_details.key());
  // The four-iterator form also compares lengths, so a leaf key of another size fails here without
  // a check of its own.
  if (!std::equal(leaf_key.begin(), leaf_key.end(), static_decrypted.begin(), static_decrypted.end())) {
    return util::Error::New("cert key doesn't match decrypted static");
  }
  return {};
}

}  // namespace client
