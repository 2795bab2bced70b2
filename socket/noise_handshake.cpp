/*
 * Keeps the handshake's hash, salt and cipher in step with the peer's. Start sets all three; each
 * Encrypt or Decrypt then uses the current hash as additional data and mixes the ciphertext into
 * it, while each key mix replaces salt and cipher. Both sides must therefore make matching calls
 * in the same order, or the next Decrypt fails. Finish derives two last keys from the salt and
 * hands them to a NoiseSocket.
 */
#include "socket/noise_handshake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket/noise_socket.h"
#include "socket/noise_transport.h"
#include "util/error.h"
#include "util/format.h"

namespace transport {

util::Result<NoiseFinalKeys> ExtractAndExpand(util::ByteView salt, util::ByteView ikm) {
  auto out = util::crypto::Hkdf(ikm, salt, {}, 64);
  if (!out.ok()) return util::Wrap(out.error(), "failed to read write key");
  NoiseFinalKeys keys;
  // The 64 derived bytes are cut in half: bytes 0-31 go to first, 32-63 to second.
  keys.first.assign(out->begin(), out->begin() + 32);
  keys.second.assign(out->begin() + 32, out->end());
  return keys;
}

void NoiseHandshake::Start(std::string_view pattern, util::ByteView header) {
  // A 32-byte pattern is taken as the hash directly; one of any other length is hashed down to 32
  // bytes.
  if (pattern.size() == 32) {
    std::memcpy(hash_.data(), pattern.data(), 32);
  } else {
    hash_ = util::crypto::Sha256(util::AsBytes(pattern));
  }
  // Salt and first key come from the hash before the header is mixed in; after Authenticate the
  // hash moves on and the salt stays.
  salt_ = hash_;
  auto key = util::gcm::Prepare(hash_);
  if (!key.ok()) {
    util::Fatal(key.error().Message());
  }
  key_ = *key;
  counter_ = 0;
  Authenticate(header);
}

const util::gcm::AESGCM& NoiseHandshake::Key() const {
  if (!key_) {
    util::Fatal("noise handshake used before Start");
  }
  return *key_;
}

void NoiseHandshake::Authenticate(util::ByteView data) { hash_ = util::crypto::Sha256(hash_, data); }

util::Bytes NoiseHandshake::Encrypt(util::ByteView plaintext) {
  // fetch_add returns the old value, so the first message under a key uses nonce 0, the next one
  // 1.
  uint32_t c = counter_.fetch_add(1);
  util::Bytes ct = Key().Seal(MakeNonce(c), plaintext, hash_);
  // Has to follow the Seal: the peer opens the message under the hash as it was before this
  // ciphertext, and mixes it in afterwards.
  Authenticate(ct);
  return ct;
}

util::Result<util::Bytes> NoiseHandshake::Decrypt(util::ByteView ciphertext) {
  uint32_t c = counter_.fetch_add(1);
  auto pt = Key().Open(MakeNonce(c), ciphertext, hash_);
  if (!pt.ok()) return pt.error();
  Authenticate(ciphertext);
  return pt;
}

util::Error NoiseHandshake::MixSharedSecretIntoKey(util::ByteView priv, util::ByteView pub) {
  auto secret = util::crypto::X25519(priv, pub);
  if (!secret.ok()) return util::Wrap(secret.error(), "failed to do x25519 scalar multiplication");
  return MixIntoKey(*secret);
}

util::Error NoiseHandshake::MixIntoKey(util::ByteView data) {
  // Nonces count per key, so the new cipher starts again at 0, as the peer's does.
  counter_ = 0;
  auto keys = ExtractAndExpand(salt_, data);
  if (!keys.ok()) return util::Wrap(keys.error(), "failed to extract keys for mixing");
  auto key = util::gcm::Prepare(keys->second);
  if (!key.ok()) return util::Wrap(key.error(), "failed to create new cipher while mixing keys");
  // The first half becomes the salt of the next mix, chaining each key to the secrets mixed in
  // before it; the second half has become the cipher key.
  std::memcpy(salt_.data(), keys->first.data(), 32);
  key_ = *key;
  return {};
}

util::Result<NoiseFinalKeys> NoiseHandshake::ExtractFinalKeys() const {
  // The input is empty, so the final keys depend on the salt alone, and the handshake state stays
  // unchanged.
  auto keys = ExtractAndExpand(salt_, {});
  if (!keys.ok()) return util::Wrap(keys.error(), "failed to extract final keys");
  return keys;
}

util::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs,
                                                                  FrameHandler on_frame,
                                                                  DisconnectHandler on_disconnect) {
  auto keys = ExtractFinalKeys();
  if (!keys.ok()) return keys.error();
  // This assignment is the initiator's; a responder would have to swap the two keys.
  auto write = util::gcm::Prepare(keys->first);
  if (!write.ok()) return util::Wrap(write.error(), "failed to create final write cipher");
  auto read = util::gcm::Prepare(keys->second);
  if (!read.ok()) return util::Wrap(read.error(), "failed to create final read cipher");
  auto ns = NoiseSocket::New(std::move(fs), *write, *read, std::move(on_frame), std::move(on_disconnect));
  if (!ns.ok()) return util::Wrap(ns.error(), "failed to create noise socket");
  return ns;
}

}  // namespace transport
