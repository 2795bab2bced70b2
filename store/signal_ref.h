// Owning handles for libsignal-protocol-c objects. The C library counts
// references on every object derived from signal_type_base and hands out
// buffers and builders that must be freed by hand; these wrappers make each
// reference and allocation owned by exactly one C++ value.
#pragma once

#include <signal/signal_protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace store::sig {

// One counted reference to a signal_type_base-derived object.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns (what the library's
  // create/deserialize functions hand out).
  static Ref Adopt(T* p) { Ref r; r.p_ = p; return r; }
  // Adds a reference to an object borrowed from another owner.
  static Ref Retain(T* p) {
    if (p) signal_type_ref(reinterpret_cast<signal_type_base*>(p));
    return Adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) { if (p_) signal_type_ref(base()); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { reset(); }

  void reset() {
    if (p_) signal_type_unref(base());
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  // Out-parameter for the library's constructors; drops the current object.
  T** out() { reset(); return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  signal_type_base* base() const { return reinterpret_cast<signal_type_base*>(p_); }
  T* p_ = nullptr;
};

// A signal_buffer owned by one value; zeroed on release since buffers often
// carry key material.
class Buffer {
 public:
  Buffer() = default;
  static Buffer Adopt(signal_buffer* b) { Buffer r; r.b_ = b; return r; }
  static Buffer Copy(std::span<const uint8_t> data) {
    return Adopt(signal_buffer_create(data.data(), data.size()));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Buffer& operator=(Buffer&& o) noexcept { std::swap(b_, o.b_); return *this; }
  ~Buffer() { reset(); }

  void reset() {
    if (b_) signal_buffer_bzero_free(b_);
    b_ = nullptr;
  }
  signal_buffer* get() const { return b_; }
  signal_buffer* release() { return std::exchange(b_, nullptr); }
  signal_buffer** out() { reset(); return &b_; }
  explicit operator bool() const { return b_ != nullptr; }

  const uint8_t* data() const { return b_ ? signal_buffer_const_data(b_) : nullptr; }
  size_t size() const { return b_ ? signal_buffer_len(b_) : 0; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  std::vector<uint8_t> vec() const { return {data(), data() + size()}; }
  std::string str() const { return {reinterpret_cast<const char*>(data()), size()}; }

 private:
  signal_buffer* b_ = nullptr;
};

// Builders and ciphers are not reference counted; each has its own free.
template <class T, void (*Free)(T*)>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Owned() { reset(); }
  void reset() {
    if (p_) Free(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T** out() { reset(); return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using SessionBuilder = Owned<session_builder, session_builder_free>;
using SessionCipher = Owned<session_cipher, session_cipher_free>;
using GroupSessionBuilder = Owned<group_session_builder, group_session_builder_free>;
using GroupCipher = Owned<group_cipher, group_cipher_free>;

using PublicKey = Ref<ec_public_key>;
using PrivateKey = Ref<ec_private_key>;
using KeyPairRef = Ref<ec_key_pair>;
using IdentityKeyPairRef = Ref<ratchet_identity_key_pair>;
using SessionRecord = Ref<session_record>;
using SenderKeyRecord = Ref<sender_key_record>;
using PreKeyRecord = Ref<session_pre_key>;
using SignedPreKeyRecord = Ref<session_signed_pre_key>;
using PreKeyBundleRef = Ref<session_pre_key_bundle>;
using CiphertextMessage = Ref<ciphertext_message>;
using SignalMessage = Ref<signal_message>;
using PreKeySignalMessage = Ref<pre_key_signal_message>;
using SenderKeyMessage = Ref<sender_key_message>;
using SenderKeyDistributionMessage = Ref<sender_key_distribution_message>;

}  // namespace store::sig
