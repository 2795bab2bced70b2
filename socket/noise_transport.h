// The transport ciphers of an established Noise session: one AES-256-GCM key
// per direction, each with its own 32-bit nonce counter starting at 0. The
// nonce is 8 zero bytes followed by the counter in big-endian order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "util/crypto.h"
#include "util/result.h"

namespace transport {

using Nonce = std::array<uint8_t, util::gcm::kNonceSize>;

inline Nonce MakeNonce(uint32_t counter) {
  Nonce n{};
  n[8] = static_cast<uint8_t>(counter >> 24);
  n[9] = static_cast<uint8_t>(counter >> 16);
  n[10] = static_cast<uint8_t>(counter >> 8);
  n[11] = static_cast<uint8_t>(counter);
  return n;
}

class NoiseTransport {
 public:
  NoiseTransport(util::gcm::AESGCMPtr write_key, util::gcm::AESGCMPtr read_key)
      : write_key_(std::move(write_key)), read_key_(std::move(read_key)) {}

  // Seals with the next write counter and no additional data. Callers that
  // send must hold their write lock around sealing and sending so frames
  // leave in counter order.
  util::Bytes Seal(util::ByteView plaintext) {
    uint32_t c = write_counter_.fetch_add(1);
    return write_key_->Seal(MakeNonce(c), plaintext, {});
  }
  // Opens with the next read counter; the counter advances even when the
  // frame fails to open.
  util::Result<util::Bytes> Open(util::ByteView ciphertext) {
    uint32_t c = read_counter_.fetch_add(1);
    return read_key_->Open(MakeNonce(c), ciphertext, {});
  }

  uint32_t WriteCounter() const { return write_counter_.load(); }
  uint32_t ReadCounter() const { return read_counter_.load(); }

 private:
  util::gcm::AESGCMPtr write_key_;
  util::gcm::AESGCMPtr read_key_;
  std::atomic<uint32_t> write_counter_{0};
  std::atomic<uint32_t> read_counter_{0};
};

}  // namespace transport
