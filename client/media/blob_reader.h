// Reads one downloaded blob while it arrives: hashes the whole body, feeds
// everything but the trailing 10-byte MAC to the HMAC and to AES-256-CBC,
// and passes the plaintext on, hashed and counted, to a sink. Only the last
// 10 body bytes and the last plaintext block are held back, so memory stays
// the same whatever the blob's size.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/media/media.h"

namespace media {

class BlobReader {
 public:
  // With neither media key nor encrypted-file hash the body is plaintext
  // and passes through unchanged.
  BlobReader(const MediaKeys& keys, util::ByteView media_key, util::ByteView enc_sha256,
             util::ByteView file_sha256, int64_t expected_length, MediaSink& sink);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // More body bytes; an error only comes from the sink.
  [[nodiscard]] util::Error Feed(util::ByteView data);
  // The checks of the download itself, once the body is complete: too
  // short, hash of the ciphertext.
  [[nodiscard]] util::Error CheckBody();
  // The MAC, the padding, the length and the plaintext hash.
  [[nodiscard]] util::Error Finish();

  uint64_t BodyBytes() const { return total_; }

 private:
  util::Error Emit(util::ByteView ciphertext);

  MediaSink& sink_;
  bool encrypted_;
  util::Bytes enc_sha256_, file_sha256_;
  int64_t expected_length_;
  EVP_MD_CTX* body_hash_ = nullptr;
  EVP_MD_CTX* plain_hash_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  // The last (up to) 10 body bytes: the MAC once the body is complete.
  uint8_t tail_[10];
  size_t tail_len_ = 0;
  // The last decrypted block, which holds the padding at the end.
  uint8_t held_[16];
  size_t held_len_ = 0;
  uint64_t total_ = 0;
  uint64_t ciphertext_len_ = 0;
  uint64_t plain_len_ = 0;
  util::Bytes scratch_;
};

}  // namespace media
