// The symmetric state of a Noise XX handshake (Curve25519, AES-GCM,
// SHA-256): the running transcript hash, the chaining key (`salt`) and the
// current handshake cipher with its nonce counter. Used by one task, once,
// and discarded after Finish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "socket/frame_socket.h"
#include "util/crypto.h"
#include "util/result.h"

namespace transport {

class NoiseSocket;

// The protocol name the client starts with: exactly 32 bytes, so it is the
// initial hash as it stands.
inline constexpr std::string_view kNoiseStartPattern{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// The two values derived at the end of the handshake: the initiator writes
// with the first and reads with the second; the responder the other way round.
struct NoiseFinalKeys {
  util::Bytes first;
  util::Bytes second;
};

class NoiseHandshake {
 public:
  using FrameHandler = std::function<void(util::Bytes plaintext)>;
  using DisconnectHandler = std::function<void(std::shared_ptr<NoiseSocket> socket, bool remote)>;

  NoiseHandshake() = default;

  void Start(std::string_view pattern, util::ByteView header);
  void Authenticate(util::ByteView data);
  // Seals under the current hash as additional data and mixes the
  // ciphertext into the hash.
  util::Bytes Encrypt(util::ByteView plaintext);
  // Opens under the current hash; on success the ciphertext (not the
  // plaintext) is mixed into the hash. A failure leaves the hash as it was,
  // but the counter has advanced.
  util::Result<util::Bytes> Decrypt(util::ByteView ciphertext);
  util::Error MixSharedSecretIntoKey(util::ByteView priv, util::ByteView pub);
  util::Error MixIntoKey(util::ByteView data);

  // The transport keys (HKDF of the chaining key with empty input).
  util::Result<NoiseFinalKeys> ExtractFinalKeys() const;
  // The initiator's end: an encrypted socket over fs, writing with the
  // first key and reading with the second.
  util::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs,
                                                    FrameHandler on_frame,
                                                    DisconnectHandler on_disconnect);

  const util::crypto::Hash32& Hash() const { return hash_; }
  const util::crypto::Hash32& Salt() const { return salt_; }
  uint32_t Counter() const { return counter_.load(); }

 private:
  const util::gcm::AESGCM& Key() const;

  util::crypto::Hash32 hash_{};
  util::crypto::Hash32 salt_{};
  util::gcm::AESGCMPtr key_;
  std::atomic<uint32_t> counter_{0};
};

// HKDF-SHA256 of ikm with salt and no info, split into two 32-byte values.
util::Result<NoiseFinalKeys> ExtractAndExpand(util::ByteView salt, util::ByteView ikm);

}  // namespace transport
