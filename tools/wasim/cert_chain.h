// The simulated service's certificate authority: a root key pair made per
// authority (clients are given its public half instead of the real
// service's root), an intermediate key signed by it, and leaf certificates
// for the service's Noise static keys. Options break single properties of
// the chain so tests can show the client rejects it.
#pragma once

#include <cstdint>
#include <optional>

#include "store/keys.h"
#include "tools/wasim/connection.h"
#include "util/crypto.h"

namespace wasim {

struct CertChainOptions {
  uint32_t intermediate_serial = 1;
  uint32_t intermediate_issuer_serial = 0;
  uint32_t leaf_serial = 2;
  // Unset: the intermediate's serial, as a valid chain has it.
  std::optional<uint32_t> leaf_issuer_serial;
  // Unset: the key the chain is made for.
  std::optional<store::Key32> leaf_key;
  // Flip one bit of a signature after signing.
  bool corrupt_intermediate_signature = false;
  bool corrupt_leaf_signature = false;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
};

// XEdDSA signature over an arbitrary message with a Curve25519 private key.
store::Signature64 SignMessage(const store::Key32& priv, util::ByteView message);

class CertAuthority {
 public:
  // Fresh root and intermediate key pairs.
  CertAuthority();

  const store::Key32& RootPublicKey() const { return root_.Pub; }
  const store::KeyPair& IntermediateKey() const { return intermediate_; }

  // A serialized certificate chain whose leaf certifies static_pub.
  util::Bytes Chain(const store::Key32& static_pub, const CertChainOptions& opts = {}) const;
  // A fresh static key pair with a chain for it, ready for the handshake.
  ServerIdentity NewIdentity(const CertChainOptions& opts = {}) const;

 private:
  store::KeyPair root_;
  store::KeyPair intermediate_;
};

}  // namespace wasim
