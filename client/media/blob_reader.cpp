// Verification and decryption of a blob as it arrives (see blob_reader.h).
#include "client/media/blob_reader.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace media {

namespace {

EVP_MD_CTX* NewSha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) util::Fatal("sha256 init failed");
  return ctx;
}

util::crypto::Hash32 FinalSha256(EVP_MD_CTX* ctx) {
  util::crypto::Hash32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) util::Fatal("sha256 final failed");
  return out;
}

// The size is checked first, so the comparison can't read past a shorter expected hash.
bool SameHash(const util::crypto::Hash32& got, const util::Bytes& want) {
  return want.size() == got.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace

// The expected hashes are copied, so their views may go away after construction. The sink is kept
// by reference and must outlive the reader. For a plaintext body the MAC, cipher and plaintext
// hash contexts stay null, which is why Feed must not reach Emit in that case.
BlobReader::BlobReader(const MediaKeys& keys, util::ByteView media_key, util::ByteView enc_sha256,
                       util::ByteView file_sha256, int64_t expected_length, MediaSink& sink)
    : sink_(sink),
      encrypted_(!media_key.empty() || !enc_sha256.empty()),
      enc_sha256_(enc_sha256.begin(), enc_sha256.end()),
      file_sha256_(file_sha256.begin(), file_sha256.end()),
      expected_length_(expected_length) {
  body_hash_ = NewSha256();
  if (!encrypted_) return;
  plain_hash_ = NewSha256();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  mac_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The MAC context holds its own reference to the algorithm, so this one can be released at once.
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The IV goes into the HMAC ahead of the ciphertext, because the MAC covers both.
  if (!mac_ || EVP_MAC_init(mac_, keys.MACKey.data(), keys.MACKey.size(), params) != 1 ||
      EVP_MAC_update(mac_, keys.IV.data(), keys.IV.size()) != 1) {
    util::Fatal("hmac init failed");
  }
  cipher_ = EVP_CIPHER_CTX_new();
  if (!cipher_ ||
      EVP_DecryptInit_ex(cipher_, EVP_aes_256_cbc(), nullptr, keys.CipherKey.data(), keys.IV.data()) != 1) {
    util::Fatal("aes-cbc init failed");
  }
  // With OpenSSL's padding off, the cipher hands out the last block too, and Finish strips the
  // padding itself.
  EVP_CIPHER_CTX_set_padding(cipher_, 0);
}

BlobReader::~BlobReader() {
  EVP_MD_CTX_free(body_hash_);
  EVP_MD_CTX_free(plain_hash_);
  EVP_MAC_CTX_free(mac_);
  EVP_CIPHER_CTX_free(cipher_);
}

// Authenticates and decrypts ciphertext pieces of any size, then releases all plaintext but the
// last 16 bytes. For a first piece of 40 bytes, the cipher returns 32 and buffers 8; 16 go to the
// sink and 16 are held. A further 8 bytes complete a block, and the held 16 are released. After a
// sink error held_ is out of date, so the reader must not be used further.
util::Error BlobReader::Emit(util::ByteView ct) {
  if (ct.empty()) return {};
  ciphertext_len_ += ct.size();
  if (EVP_MAC_update(mac_, ct.data(), ct.size()) != 1) util::Fatal("hmac update failed");
  // The held block is placed in front of the new output so both can be released as one run. The
  // extra 16 bytes are there because a decrypt update can return up to a block more than its input
  // when earlier bytes were buffered.
  scratch_.resize(held_len_ + ct.size() + 16);
  std::memcpy(scratch_.data(), held_, held_len_);
  int out_len = 0;
  if (EVP_DecryptUpdate(cipher_, scratch_.data() + held_len_, &out_len, ct.data(),
                        static_cast<int>(ct.size())) != 1) {
    util::Fatal("aes-cbc update failed");
  }
  const size_t avail = held_len_ + static_cast<size_t>(out_len);
  // Keep the newest whole block back: it may end with the padding.
  const size_t keep = std::min<size_t>(avail, 16);
  const size_t release = avail - keep;
  if (release > 0) {
    util::ByteView out(scratch_.data(), release);
    if (EVP_DigestUpdate(plain_hash_, out.data(), out.size()) != 1) util::Fatal("sha256 update failed");
    plain_len_ += release;
    if (util::Error err = sink_.Write(out); !err.ok()) return err;
  }
  std::memcpy(held_, scratch_.data() + release, keep);
  held_len_ = keep;
  return {};
}

util::Error BlobReader::Feed(util::ByteView data) {
  if (data.empty()) return {};
  total_ += data.size();
  if (EVP_DigestUpdate(body_hash_, data.data(), data.size()) != 1) util::Fatal("sha256 update failed");
  if (!encrypted_) {
    plain_len_ += data.size();
    return sink_.Write(data);
  }
  // Everything except the newest 10 bytes is ciphertext for sure.
  const size_t combined = tail_len_ + data.size();
  // Until more than 10 bytes have arrived, all of them could belong to the MAC, so nothing is
  // decrypted yet.
  if (combined <= sizeof(tail_)) {
    std::memcpy(tail_ + tail_len_, data.data(), data.size());
    tail_len_ = combined;
    return {};
  }
  // With a full tail and 4 new bytes, ct_len is 4: four old tail bytes are emitted, none from
  // data, and the new tail is the 6 left over plus the 4 new ones. With 100 new bytes, the whole
  // old tail and the first 90 are emitted. The old tail must go first, because HMAC and CBC depend
  // on byte order.
  const size_t ct_len = combined - sizeof(tail_);
  // The first part of the ciphertext comes from the old tail.
  const size_t from_tail = std::min(ct_len, tail_len_);
  if (util::Error err = Emit(util::ByteView(tail_, from_tail)); !err.ok()) return err;
  const size_t from_data = ct_len - from_tail;
  if (util::Error err = Emit(data.first(from_data)); !err.ok()) return err;
  // The new tail: what is left of the old tail, then the rest of data.
  uint8_t next[sizeof(tail_)];
  // The new tail is assembled in a separate buffer, since shifting the remainder within tail_
  // could overlap, which memcpy doesn't allow.
  const size_t old_left = tail_len_ - from_tail;
  std::memcpy(next, tail_ + from_tail, old_left);
  std::memcpy(next + old_left, data.data() + from_data, data.size() - from_data);
  std::memcpy(tail_, next, sizeof(tail_));
  tail_len_ = sizeof(tail_);
  return {};
}

// Call this after the last Feed and at most once: taking the body hash ends the digest, and it
// can't accept more data.
util::Error BlobReader::CheckBody() {
  if (!encrypted_ || enc_sha256_.empty()) return {};
  if (total_ <= sizeof(tail_)) return ErrFileTooShort();
  if (enc_sha256_.size() == 32 && !SameHash(FinalSha256(body_hash_), enc_sha256_)) {
    return ErrInvalidMediaEncSHA256();
  }
  return {};
}

// Releases the last block once the MAC and padding have been checked. Earlier plaintext is already
// in the sink by then, so the caller must not rely on the sink's content until this returns
// without error.
util::Error BlobReader::Finish() {
  if (!encrypted_) return {};
  // Without an encrypted-file hash the body was never split: there is no MAC
  // and everything held back is ciphertext.
  const bool split = !enc_sha256_.empty();
  if (!split) {
    if (util::Error err = Emit(util::ByteView(tail_, tail_len_)); !err.ok()) return err;
    tail_len_ = 0;
  }
  uint8_t mac[32];
  size_t mac_len = 0;
  if (EVP_MAC_final(mac_, mac, &mac_len, sizeof(mac)) != 1) util::Fatal("hmac final failed");
  // The MAC sent with the file is the first 10 bytes of the 32-byte HMAC.
  if (tail_len_ != 10 || CRYPTO_memcmp(mac, tail_, 10) != 0) return ErrInvalidMediaHMAC();
  if (ciphertext_len_ == 0 || ciphertext_len_ % 16 != 0) {
    return util::Wrap(util::NewError("ciphertext length {} is not a multiple of the block size",
                                      ciphertext_len_),
                      "failed to decrypt file");
  }
  // The last plaintext byte gives the padding length, 1 to 16. A 20-byte file is 32 bytes of
  // ciphertext: 16 bytes were released earlier, the held block ends in 12, and the remaining 4
  // bring plain_len_ to 20. A padding of 16 leaves nothing to write.
  const uint8_t pad = held_len_ == 16 ? held_[15] : 0;
  if (pad == 0 || pad > 16) {
    return util::Wrap(util::NewError("invalid padding length {}", pad), "failed to decrypt file");
  }
  const size_t rest = held_len_ - pad;
  if (rest > 0) {
    if (EVP_DigestUpdate(plain_hash_, held_, rest) != 1) util::Fatal("sha256 update failed");
    plain_len_ += rest;
    if (util::Error err = sink_.Write(util::ByteView(held_, rest)); !err.ok()) return err;
  }
  held_len_ = 0;
  // A negative expected length means that the length is unknown and is not checked.
  if (expected_length_ >= 0 && static_cast<uint64_t>(expected_length_) != plain_len_) {
    return util::WithCauses(fmt::format("{}: expected {}, got {}", ErrFileLengthMismatch().Message(),
                                        expected_length_, plain_len_),
                            {ErrFileLengthMismatch()});
  }
  if (file_sha256_.size() == 32 && !SameHash(FinalSha256(plain_hash_), file_sha256_)) {
    return ErrInvalidMediaSHA256();
  }
  return {};
}

}  // namespace media
