/*
 * Runs one-to-one and group operations of the Signal library on top of a Device's stores. Each
 * public function builds its own SignalStore from the device and context, creates a builder or
 * cipher over that store, makes the library call and copies the result into plain Bytes. The store
 * is declared first so that it is destroyed last, since builders and ciphers keep its raw context
 * pointer. Creation and parsing errors go through CodeError, while calls that can run store
 * callbacks go through SignalStore::Fail, which adds the error a callback recorded. A session or
 * sender key must be set up before the matching encrypt or decrypt call can succeed.
 */
#include "store/signal_session.h"

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <cstring>

#include "store/signal_context.h"
#include "store/signal_ref.h"
#include "store/signal_store.h"

namespace store::sig {
namespace {

// The library decodes a point from 33 bytes, the type byte followed by the 32 key bytes, while
// Key32 holds just the latter. The result code is not passed on, so callers have to test the
// returned handle for null.
PublicKey DecodeKey(const Key32& pub) {
  uint8_t serialized[33];
  serialized[0] = kDjbKeyType;
  std::memcpy(serialized + 1, pub.data(), 32);
  PublicKey key;
  curve_decode_point(key.out(), serialized, sizeof serialized, GlobalContext());
  return key;
}

// The serialized buffer still belongs to the message, so it is copied out here and must not be
// freed or wrapped in a Buffer.
Bytes Serialized(ciphertext_message* msg) {
  signal_buffer* b = ciphertext_message_get_serialized(msg);
  return Bytes(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
}

// Borrows the string pointers of the SenderKeyName it is built from and copies no text. That name
// must outlive this object and stay unmodified, so never build one from a temporary.
struct KeyName {
  explicit KeyName(const SenderKeyName& n)
      : name{n.GroupID.c_str(), n.GroupID.size(), {n.Sender.Name.c_str(), n.Sender.Name.size(), n.Sender.DeviceID}} {}
  signal_protocol_sender_key_name name;
};

}  // namespace

util::Error ProcessBundle(const util::Context& ctx, Device& device, const types::ProtocolAddress& peer,
                          const PreKeyBundle& bundle) {
  SignalStore store(device, ctx);
  PublicKey spk = DecodeKey(bundle.SignedPreKeyPublic), identity = DecodeKey(bundle.IdentityKey);
  PublicKey pre;
  if (bundle.PreKeyPublic) pre = DecodeKey(*bundle.PreKeyPublic);
  // A missing one-time prekey is allowed, so a null `pre` is an error only when the bundle did
  // carry a key that failed to decode.
  if (!spk || !identity || (bundle.PreKeyPublic && !pre)) return CodeError(SG_ERR_INVALID_KEY, "invalid bundle key");
  PreKeyBundleRef lib;
  // Without a one-time prekey the library gets a null key pointer, and the id 0 from value_or is
  // just a filler that goes with it.
  int rc = session_pre_key_bundle_create(lib.out(), bundle.RegistrationID, bundle.DeviceID,
                                         bundle.PreKeyID.value_or(0), pre.get(), bundle.SignedPreKeyID, spk.get(),
                                         bundle.SignedPreKeySignature.data(), bundle.SignedPreKeySignature.size(),
                                         identity.get());
  if (rc != 0) return CodeError(rc, "failed to create prekey bundle");
  AddressView addr(peer);
  SessionBuilder builder;
  rc = session_builder_create(builder.out(), store.get(), &addr.addr, GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create session builder");
  // The identity check and the saving of the new session happen inside this call through the
  // callbacks of `store`, which is why its failure is reported with store.Fail.
  rc = session_builder_process_pre_key_bundle(builder.get(), lib.get());
  if (rc != 0) return store.Fail(rc, "failed to process prekey bundle");
  return {};
}

// Encrypting loads the session, advances its sending chain and stores it again through the
// callbacks, so a successful call also changes the device's stored state.
util::Result<Ciphertext> Encrypt(const util::Context& ctx, Device& device, const types::ProtocolAddress& peer,
                                 std::span<const uint8_t> plaintext) {
  SignalStore store(device, ctx);
  AddressView addr(peer);
  SessionCipher cipher;
  int rc = session_cipher_create(cipher.out(), store.get(), &addr.addr, GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create session cipher");
  CiphertextMessage msg;
  rc = session_cipher_encrypt(cipher.get(), plaintext.data(), plaintext.size(), msg.out());
  if (rc != 0) return store.Fail(rc, "failed to encrypt message");
  // The cast needs no mapping table because the MessageType enumerators are defined as the
  // library's own type constants.
  return Ciphertext{static_cast<MessageType>(ciphertext_message_get_type(msg.get())), Serialized(msg.get())};
}

// The caller's message.Type selects the parser; the data itself is not probed for its kind.
// Parsing fails before any session is loaded or changed.
util::Result<Bytes> Decrypt(const util::Context& ctx, Device& device, const types::ProtocolAddress& peer,
                            const Ciphertext& message) {
  SignalStore store(device, ctx);
  AddressView addr(peer);
  SessionCipher cipher;
  int rc = session_cipher_create(cipher.out(), store.get(), &addr.addr, GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create session cipher");
  // Shared by both branches so that the plaintext buffer is wiped by its destructor on every
  // return path.
  Buffer plain;
  if (message.Type == MessageType::kPreKey) {
    PreKeySignalMessage msg;
    rc = pre_key_signal_message_deserialize(msg.out(), message.Data.data(), message.Data.size(), GlobalContext());
    if (rc != 0) return CodeError(rc, "failed to parse prekey message");
    // This path can create the session as well as decrypt: it loads the prekeys named in the
    // message and, once decryption succeeds, removes the one-time prekey through RemovePreKey.
    rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), msg.get(), nullptr, plain.out());
  } else if (message.Type == MessageType::kSignal) {
    SignalMessage msg;
    rc = signal_message_deserialize(msg.out(), message.Data.data(), message.Data.size(), GlobalContext());
    if (rc != 0) return CodeError(rc, "failed to parse message");
    rc = session_cipher_decrypt_signal_message(cipher.get(), msg.get(), nullptr, plain.out());
  } else {
    // A kSenderKey message ends here, since it needs a group name as well as a sender and belongs
    // to GroupDecrypt.
    return CodeError(SG_ERR_INVALID_MESSAGE, "not a one-to-one message");
  }
  if (rc != 0) return store.Fail(rc, "failed to decrypt message");
  return plain.vec();
}

util::Result<Bytes> CreateSenderKeyDistribution(const util::Context& ctx, Device& device, const SenderKeyName& name) {
  SignalStore store(device, ctx);
  GroupSessionBuilder builder;
  int rc = group_session_builder_create(builder.out(), store.get(), GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create group session builder");
  KeyName key(name);
  SenderKeyDistributionMessage msg;
  rc = group_session_builder_create_session(builder.get(), msg.out(), &key.name);
  if (rc != 0) return store.Fail(rc, "failed to create sender key distribution message");
  // The library's distribution message struct begins with a ciphertext_message base, which makes
  // this cast valid.
  return Serialized(reinterpret_cast<ciphertext_message*>(msg.get()));
}

util::Error ProcessSenderKeyDistribution(const util::Context& ctx, Device& device, const SenderKeyName& name,
                                         std::span<const uint8_t> distribution) {
  SignalStore store(device, ctx);
  SenderKeyDistributionMessage msg;
  // Parsed before the builder exists, so malformed input returns without touching a stored sender
  // key.
  int rc = sender_key_distribution_message_deserialize(msg.out(), distribution.data(), distribution.size(),
                                                       GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to parse sender key distribution message");
  GroupSessionBuilder builder;
  rc = group_session_builder_create(builder.out(), store.get(), GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create group session builder");
  KeyName key(name);
  rc = group_session_builder_process_session(builder.get(), &key.name, msg.get());
  if (rc != 0) return store.Fail(rc, "failed to process sender key distribution message");
  return {};
}

// Uses the stored sender key for this name and does not create one, so CreateSenderKeyDistribution
// has to have run for it first.
util::Result<Bytes> GroupEncrypt(const util::Context& ctx, Device& device, const SenderKeyName& name,
                                 std::span<const uint8_t> plaintext) {
  SignalStore store(device, ctx);
  KeyName key(name);
  GroupCipher cipher;
  int rc = group_cipher_create(cipher.out(), store.get(), &key.name, GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create group cipher");
  CiphertextMessage msg;
  rc = group_cipher_encrypt(cipher.get(), plaintext.data(), plaintext.size(), msg.out());
  if (rc != 0) return store.Fail(rc, "failed to encrypt group message");
  return Serialized(msg.get());
}

// Here name.Sender is the author of the message, whose distribution must already have gone through
// ProcessSenderKeyDistribution.
util::Result<Bytes> GroupDecrypt(const util::Context& ctx, Device& device, const SenderKeyName& name,
                                 std::span<const uint8_t> message) {
  SignalStore store(device, ctx);
  KeyName key(name);
  GroupCipher cipher;
  int rc = group_cipher_create(cipher.out(), store.get(), &key.name, GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to create group cipher");
  SenderKeyMessage msg;
  rc = sender_key_message_deserialize(msg.out(), message.data(), message.size(), GlobalContext());
  if (rc != 0) return CodeError(rc, "failed to parse group message");
  Buffer plain;
  rc = group_cipher_decrypt(cipher.get(), msg.get(), nullptr, plain.out());
  if (rc != 0) return store.Fail(rc, "failed to decrypt group message");
  return plain.vec();
}

}  // namespace store::sig
