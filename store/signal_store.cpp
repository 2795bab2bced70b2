/*
 * Connects the Signal library's C store callbacks to the operations of one Device. The library
 * hands each callback the SignalStore as user_data; the callback converts addresses and keys, runs
 * the device operation and turns the outcome into a library result code. Since a code cannot carry
 * an error text, Record keeps the full error in last_error_, and Fail later joins it to the code
 * that the outer library call returned. Slots for operations that are not supported stop the
 * program when called.
 */
#include "store/signal_store.h"

#include <signal/sender_key_record.h>
#include <signal/session_pre_key.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/signal_context.h"
#include "util/error.h"
#include "util/format.h"

namespace store::sig {
namespace {

// The cast holds because the constructor sets user_data to `this` in every callback table.
SignalStore* Self(void* user_data) { return static_cast<SignalStore*>(user_data); }

// Being noreturn lets the int callbacks below consist of this call alone. Filling their slots
// gives an unexpected call a clear message instead of a jump through a null pointer.
[[noreturn]] void NotImplemented() {
  util::Fatal("not implemented");
}

// Copies by explicit length, so the library's strings need no terminator and the result stays
// valid after the callback returns.
SenderKeyName NameOf(const signal_protocol_sender_key_name* name) {
  return SenderKeyName{std::string(name->group_id, name->group_id_len), FromLibrary(&name->sender)};
}

// Accepts a key with its type byte (33 bytes) or bare (32 bytes). A 33-byte key with another first
// byte fails both tests and returns false, leaving *out untouched.
bool KeyFromLibrary(const uint8_t* data, size_t len, Key32* out) {
  if (len == 33 && data[0] == kDjbKeyType) {
    std::memcpy(out->data(), data + 1, 32);
    return true;
  }
  if (len == 32) {
    std::memcpy(out->data(), data, 32);
    return true;
  }
  return false;
}

// ---- sessions ----

int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address,
                void* user_data) {
  SignalStore* s = Self(user_data);
  auto serialized = s->device().LoadSessionSerialized(s->context(), FromLibrary(address));
  if (!serialized.ok()) return s->Record(serialized.error());
  // An empty record means no session is stored. Returning 0 with *record unset tells the library
  // to start from a fresh record, which is different from a failure.
  if (serialized->empty()) return 0;
  *record = signal_buffer_create(serialized->data(), serialized->size());
  // Loaders of sessions and sender keys answer 1 for found. The library takes ownership of the
  // buffer and frees it.
  return *record ? 1 : SG_ERR_NOMEM;
}

int GetSubDeviceSessions(signal_int_list**, const char*, size_t, void*) { NotImplemented(); }

int StoreSession(const signal_protocol_address* address, uint8_t* record, size_t record_len, uint8_t*, size_t,
                 void* user_data) {
  SignalStore* s = Self(user_data);
  return s->Record(s->device().StoreSessionSerialized(s->context(), FromLibrary(address), {record, record_len}));
}

int ContainsSession(const signal_protocol_address* address, void* user_data) {
  SignalStore* s = Self(user_data);
  auto has = s->device().ContainsSession(s->context(), FromLibrary(address));
  // A failed lookup must stay negative, because 0 would read as "no session".
  if (!has.ok()) return s->Record(has.error());
  return *has ? 1 : 0;
}

int DeleteSession(const signal_protocol_address*, void*) { NotImplemented(); }
int DeleteAllSessions(const char*, size_t, void*) { NotImplemented(); }

// ---- prekeys ----

int LoadPreKey(signal_buffer** record, uint32_t id, void* user_data) {
  SignalStore* s = Self(user_data);
  auto pk = s->device().LoadPreKey(s->context(), id);
  if (!pk.ok()) return s->Record(pk.error());
  // A successful result can hold an empty handle, meaning the id is unknown. The library expects
  // this code for that case, not 0.
  if (!*pk) return SG_ERR_INVALID_KEY_ID;
  // Unlike LoadSession, success is 0 here, which is what the serializer returns.
  return session_pre_key_serialize(record, pk->get());
}

int StorePreKey(uint32_t, uint8_t*, size_t, void*) { NotImplemented(); }
int ContainsPreKey(uint32_t, void*) { NotImplemented(); }

int RemovePreKey(uint32_t id, void* user_data) {
  SignalStore* s = Self(user_data);
  return s->Record(s->device().RemovePreKey(s->context(), id));
}

// ---- signed prekeys ----

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* user_data) {
  SignalStore* s = Self(user_data);
  // This lookup takes no context and reports no error, so an empty handle is the only sign that
  // the key could not be supplied.
  SignedPreKeyRecord spk = s->device().LoadSignedPreKey(id);
  if (!spk) return SG_ERR_INVALID_KEY_ID;
  return session_signed_pre_key_serialize(record, spk.get());
}

int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void*) { NotImplemented(); }
int ContainsSignedPreKey(uint32_t, void*) { NotImplemented(); }
int RemoveSignedPreKey(uint32_t, void*) { NotImplemented(); }

// ---- identity ----

int GetIdentityKeyPair(signal_buffer** public_data, signal_buffer** private_data, void* user_data) {
  SignalStore* s = Self(user_data);
  IdentityKeyPairRef pair = s->device().GetIdentityKeyPair();
  if (!pair) return SG_ERR_INVALID_KEY;
  // Both halves are serialized into owning buffers before either output is set. If the private key
  // fails, the public buffer is freed and the library never sees half a pair.
  Buffer pub, priv;
  int rc = ec_public_key_serialize(pub.out(), ratchet_identity_key_pair_get_public(pair.get()));
  if (rc == 0) rc = ec_private_key_serialize(priv.out(), ratchet_identity_key_pair_get_private(pair.get()));
  if (rc != 0) return rc;
  *public_data = pub.release();
  *private_data = priv.release();
  return 0;
}

int GetLocalRegistrationID(void* user_data, uint32_t* registration_id) {
  *registration_id = Self(user_data)->device().GetLocalRegistrationID();
  return 0;
}

int SaveIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* user_data) {
  SignalStore* s = Self(user_data);
  Key32 key;
  // A null key is refused like one of the wrong size, and the error is recorded so that its text
  // names the peer.
  if (!key_data || !KeyFromLibrary(key_data, key_len, &key)) {
    return s->Record(util::Wrap(util::Error::New("invalid identity key"),
                                "failed to save identity of {}", FromLibrary(address).String()));
  }
  return s->Record(s->device().SaveIdentity(s->context(), FromLibrary(address), key));
}

int IsTrustedIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len,
                      void* user_data) {
  SignalStore* s = Self(user_data);
  Key32 key;
  // Nothing is recorded for a malformed key, so Fail builds its error from the code alone.
  if (!key_data || !KeyFromLibrary(key_data, key_len, &key)) return SG_ERR_INVALID_KEY;
  auto trusted = s->device().IsTrustedIdentity(s->context(), FromLibrary(address), key);
  if (!trusted.ok()) return s->Record(trusted.error());
  // 0 means the lookup worked and the identity is not trusted; the library turns it into its own
  // untrusted-identity code. A failed lookup is negative instead.
  return *trusted ? 1 : 0;
}

// ---- sender keys ----

int StoreSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t record_len, uint8_t*,
                   size_t, void* user_data) {
  SignalStore* s = Self(user_data);
  return s->Record(s->device().StoreSenderKeySerialized(s->context(), NameOf(name), {record, record_len}));
}

int LoadSenderKey(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* name,
                  void* user_data) {
  SignalStore* s = Self(user_data);
  auto serialized = s->device().LoadSenderKeySerialized(s->context(), NameOf(name));
  if (!serialized.ok()) return s->Record(serialized.error());
  // As with sessions, 0 means no sender key is stored under this name.
  if (serialized->empty()) return 0;
  *record = signal_buffer_create(serialized->data(), serialized->size());
  return *record ? 1 : SG_ERR_NOMEM;
}

}  // namespace

types::ProtocolAddress FromLibrary(const signal_protocol_address* address) {
  return types::ProtocolAddress{std::string(address->name, address->name_len), address->device_id};
}

SignalStore::SignalStore(Device& device, util::Context ctx) : device_(device), ctx_(std::move(ctx)) {
  // A constructor has no result to return, and the object is useless without its context, so
  // failure here is fatal.
  if (signal_protocol_store_context_create(&store_, GlobalContext()) != 0) {
    util::Fatal("failed to create the Signal-protocol store context");
  }
  // The library copies each table, so these locals may go out of scope. The {} leaves destroy_func
  // null, so destroying the context does not try to free this object.
  signal_protocol_session_store sessions{};
  sessions.load_session_func = LoadSession;
  sessions.get_sub_device_sessions_func = GetSubDeviceSessions;
  sessions.store_session_func = StoreSession;
  sessions.contains_session_func = ContainsSession;
  sessions.delete_session_func = DeleteSession;
  sessions.delete_all_sessions_func = DeleteAllSessions;
  sessions.user_data = this;
  signal_protocol_store_context_set_session_store(store_, &sessions);

  signal_protocol_pre_key_store prekeys{};
  prekeys.load_pre_key = LoadPreKey;
  prekeys.store_pre_key = StorePreKey;
  prekeys.contains_pre_key = ContainsPreKey;
  prekeys.remove_pre_key = RemovePreKey;
  prekeys.user_data = this;
  signal_protocol_store_context_set_pre_key_store(store_, &prekeys);

  signal_protocol_signed_pre_key_store signed_prekeys{};
  signed_prekeys.load_signed_pre_key = LoadSignedPreKey;
  signed_prekeys.store_signed_pre_key = StoreSignedPreKey;
  signed_prekeys.contains_signed_pre_key = ContainsSignedPreKey;
  signed_prekeys.remove_signed_pre_key = RemoveSignedPreKey;
  signed_prekeys.user_data = this;
  signal_protocol_store_context_set_signed_pre_key_store(store_, &signed_prekeys);

  signal_protocol_identity_key_store identity{};
  identity.get_identity_key_pair = GetIdentityKeyPair;
  identity.get_local_registration_id = GetLocalRegistrationID;
  identity.save_identity = SaveIdentity;
  identity.is_trusted_identity = IsTrustedIdentity;
  identity.user_data = this;
  signal_protocol_store_context_set_identity_key_store(store_, &identity);

  signal_protocol_sender_key_store sender_keys{};
  sender_keys.store_sender_key = StoreSenderKey;
  sender_keys.load_sender_key = LoadSenderKey;
  sender_keys.user_data = this;
  signal_protocol_store_context_set_sender_key_store(store_, &sender_keys);
}

SignalStore::~SignalStore() { signal_protocol_store_context_destroy(store_); }

// Returns 0 for an ok error, so callbacks can pass a device result straight through. A new failure
// replaces the one held, while a success leaves it in place.
int SignalStore::Record(util::Error err) {
  if (err.ok()) return 0;
  last_error_ = std::move(err);
  return SG_ERR_UNKNOWN;
}

util::Error SignalStore::TakeError() { return std::exchange(last_error_, util::Error{}); }

// The caller's code is kept in both cases. With "disk full" recorded and `what` as "failed to
// encrypt message", the text becomes "failed to encrypt message: disk full" and the recorded error
// is attached as the cause.
util::Error SignalStore::Fail(int code, std::string_view what) {
  if (util::Error err = TakeError(); !err.ok()) {
    return util::Error(std::make_shared<LibraryError>(
        code, fmt::format("{}: {}", what, err.Message()), std::vector<util::Error>{err}));
  }
  return CodeError(code, what);
}

}  // namespace store::sig
