// One-to-one and group encryption with the Signal-protocol library over a
// Device's stores: session set-up from a prekey bundle, encrypt/decrypt of
// normal and prekey messages, sender-key distribution and group messages.
// Each call runs its store operations with the given context (so inside a
// DoDecryptionTxn when given that transaction's context). Failures of the
// library carry its result code (LibraryError); failures of the stores carry
// the adapter's error texts.
#pragma once

#include <signal/protocol.h>

#include <optional>
#include <span>

#include "store/device.h"
#include "store/signal_context.h"
#include "util/error.h"
#include "util/result.h"

namespace store::sig {

struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  int32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;  // one-time prekey, when the peer had one
  std::optional<Key32> PreKeyPublic;
  uint32_t SignedPreKeyID = 0;
  Key32 SignedPreKeyPublic{};
  Signature64 SignedPreKeySignature{};
  Key32 IdentityKey{};
};

enum class MessageType : int {
  kSignal = CIPHERTEXT_SIGNAL_TYPE,
  kPreKey = CIPHERTEXT_PREKEY_TYPE,
  kSenderKey = CIPHERTEXT_SENDERKEY_TYPE,
};

struct Ciphertext {
  MessageType Type = MessageType::kSignal;
  Bytes Data;
};

// Builds a session with `peer` from its bundle (verifies the signed prekey's
// signature and the peer's identity trust).
util::Error ProcessBundle(const util::Context& ctx, Device& device, const types::ProtocolAddress& peer,
                          const PreKeyBundle& bundle);

// Encrypts for `peer`: a prekey message until the peer has answered, then
// normal messages.
util::Result<Ciphertext> Encrypt(const util::Context& ctx, Device& device, const types::ProtocolAddress& peer,
                                 std::span<const uint8_t> plaintext);

// Decrypts a normal or prekey message from `peer`.
util::Result<Bytes> Decrypt(const util::Context& ctx, Device& device, const types::ProtocolAddress& peer,
                            const Ciphertext& message);

// The distribution message of this device's own sender key in a group
// (created on first use).
util::Result<Bytes> CreateSenderKeyDistribution(const util::Context& ctx, Device& device, const SenderKeyName& name);
util::Error ProcessSenderKeyDistribution(const util::Context& ctx, Device& device, const SenderKeyName& name,
                                         std::span<const uint8_t> distribution);
util::Result<Bytes> GroupEncrypt(const util::Context& ctx, Device& device, const SenderKeyName& name,
                                 std::span<const uint8_t> plaintext);
util::Result<Bytes> GroupDecrypt(const util::Context& ctx, Device& device, const SenderKeyName& name,
                                 std::span<const uint8_t> message);

}  // namespace store::sig
