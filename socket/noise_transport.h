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

// Returned once every nonce of a direction has been used: sealing or
// opening another frame would reuse a nonce, which breaks AES-GCM. The
// connection has to end and a new one (new keys) take over.
const util::Error& ErrNonceExhausted();  // "noise nonce counter exhausted"

// Number of nonces per direction: the counter is 32 bits wide.
inline constexpr uint64_t kNonceCount = uint64_t{1} << 32;

class NoiseTransport {
 public:
  NoiseTransport(util::gcm::AESGCMPtr write_key, util::gcm::AESGCMPtr read_key)
      : write_key_(std::move(write_key)), read_key_(std::move(read_key)) {}

  // Seals with the next write counter and no additional data. Callers that
  // send must hold their write lock around sealing and sending so frames
  // leave in counter order. Fails with ErrNonceExhausted after the last
  // counter value was used; the counter never wraps.
  util::Result<util::Bytes> Seal(util::ByteView plaintext) {
    const uint64_t c = write_counter_.fetch_add(1);
    if (c >= kNonceCount) {
      write_counter_.store(kNonceCount);
      return ErrNonceExhausted();
    }
    return write_key_->Seal(MakeNonce(static_cast<uint32_t>(c)), plaintext, {});
  }
  // Opens with the next read counter; the counter advances even when the
  // frame fails to open. Fails with ErrNonceExhausted once every counter
  // value was used.
  util::Result<util::Bytes> Open(util::ByteView ciphertext) {
    const uint64_t c = read_counter_.fetch_add(1);
    if (c >= kNonceCount) {
      read_counter_.store(kNonceCount);
      return ErrNonceExhausted();
    }
    return read_key_->Open(MakeNonce(static_cast<uint32_t>(c)), ciphertext, {});
  }

  // The next counter value of each direction (kNonceCount when used up).
  uint64_t WriteCounter() const { return write_counter_.load(); }
  uint64_t ReadCounter() const { return read_counter_.load(); }
  bool WriteExhausted() const { return write_counter_.load() >= kNonceCount; }
  bool ReadExhausted() const { return read_counter_.load() >= kNonceCount; }

  // Tests only: starts the counters elsewhere, to reach their end without
  // four billion frames.
  void SetCountersForTest(uint64_t write, uint64_t read) {
    write_counter_.store(write);
    read_counter_.store(read);
  }

 private:
  util::gcm::AESGCMPtr write_key_;
  util::gcm::AESGCMPtr read_key_;
  std::atomic<uint64_t> write_counter_{0};
  std::atomic<uint64_t> read_counter_{0};
};

}  // namespace transport
