/*
 * Converts session and sender key records between serialized protobuf and JSON text, in both
 * directions. Reading JSON goes through ParseObject and then the Field and Read helpers, which
 * throw DecodeError on a wrong type or range; Guard turns that into an error result, so no
 * half-filled record gets out. Sessions are written through Out straight into a string, while
 * sender keys are built as a json document and dumped. Byte fields keep the difference between
 * absent (null) and present, but an unset number or boolean is written as its default and reads
 * back as set. Member names appear in both writers and readers and must match.
 */
#include "store/signal_records.h"

#include <nlohmann/json.hpp>

#include "signal_records.pb.h"
#include "util/crypto.h"
#include "util/format.h"

namespace store::sig {

namespace pb = quelba::signalrecords;
using json = nlohmann::json;

namespace {

// Thrown inside this file only, turned into an Error at the entry points.
struct DecodeError {
  // Becomes the message of the util::Error that Guard returns.
  std::string text;
};

// An absent field becomes null and a present one becomes a string, even with no bytes in it, so
// the reader can restore the field's presence.
json Bytes(bool present, const std::string& value) {
  if (!present) return nullptr;
  return util::Base64Encode({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

// Treats a missing member and an explicit null alike. The pointer refers into obj, so it is valid
// only while obj lives and is not changed.
const json* Field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Called before the fields of a value are read. On a non-object, find() reports nothing found, so
// without this check a wrong type would pass as an object with all its fields absent.
void RequireObject(const json& j, const char* what) {
  if (!j.is_object()) throw DecodeError{fmt::format("{} is not an object", what)};
}

// Reads a Base64 byte string; returns false when absent or null.
bool ReadBytes(const json& obj, const char* key, std::string* out) {
  // When false is returned, out keeps its old content. Callers reuse one string for many fields,
  // so they must test the result before using it.
  const json* v = Field(obj, key);
  if (!v) return false;
  if (!v->is_string()) throw DecodeError{fmt::format("{} is not a string", key)};
  auto decoded = util::Base64Decode(v->get_ref<const std::string&>());
  if (!decoded.ok()) throw DecodeError{fmt::format("{}: {}", key, decoded.error().Message())};
  out->assign(decoded->begin(), decoded->end());
  return true;
}

// Reads an integer that must fit T; absent or null gives 0. For uint32_t, 4294967295 passes while
// 4294967296 and -1 are out of range. A value written as 1.0 is parsed as floating point and
// rejected as not an integer.
template <class T>
T ReadNumber(const json& obj, const char* key) {
  const json* v = Field(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer()) throw DecodeError{fmt::format("{} is not an integer", key)};
  // Unsigned values are compared as uint64_t, because a large one would change its value as
  // int64_t: 18446744073709551615 would turn into -1 and pass the range check for int32_t.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw DecodeError{fmt::format("{} is out of range", key)};
    }
    return static_cast<T>(u);
  }
  int64_t s = v->get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    throw DecodeError{fmt::format("{} is out of range", key)};
  }
  return static_cast<T>(s);
}

bool ReadBool(const json& obj, const char* key) {
  const json* v = Field(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) throw DecodeError{fmt::format("{} is not a boolean", key)};
  return v->get<bool>();
}

// A list that may be null or missing (an empty list).
const json& ReadList(const json& obj, const char* key) {
  // Static because a reference to it is returned; a local array would be gone by the time the
  // caller loops over it.
  static const json kEmpty = json::array();
  const json* v = Field(obj, key);
  if (!v) return kEmpty;
  if (!v->is_array()) throw DecodeError{fmt::format("{} is not a list", key)};
  return *v;
}

// ---- sessions ----

void ChainFromJSON(const json& j, pb::SessionStructure::Chain* c) {
  // Fills a chain that the caller has just added, the reverse of WriteChain. Byte fields are set
  // only when present, so null leaves them unset in the protobuf.
  RequireObject(j, "chain");
  std::string b;
  if (ReadBytes(j, "SenderRatchetKeyPublic", &b)) c->set_senderratchetkey(b);
  if (ReadBytes(j, "SenderRatchetKeyPrivate", &b)) c->set_senderratchetkeyprivate(b);
  if (const json* ck = Field(j, "ChainKey")) {
    RequireObject(*ck, "ChainKey");
    // mutable_chainkey() makes the sub-message present, so it is called only when the JSON has
    // one. Calling it for null would make the next write produce an object instead of null.
    auto* out = c->mutable_chainkey();
    if (ReadBytes(*ck, "Key", &b)) out->set_key(b);
    out->set_index(ReadNumber<uint32_t>(*ck, "Index"));
  }
  for (const json& mk : ReadList(j, "MessageKeys")) {
    RequireObject(mk, "message key");
    auto* out = c->add_messagekeys();
    if (ReadBytes(mk, "CipherKey", &b)) out->set_cipherkey(b);
    if (ReadBytes(mk, "MacKey", &b)) out->set_mackey(b);
    if (ReadBytes(mk, "IV", &b)) out->set_iv(b);
    out->set_index(ReadNumber<uint32_t>(mk, "Index"));
  }
}

// The reverse of WriteState. Members are looked up by name, so their order in the text does not
// matter here and unknown members are ignored.
void StateFromJSON(const json& j, pb::SessionStructure* s) {
  RequireObject(j, "session state");
  std::string b;
  if (ReadBytes(j, "LocalIdentityPublic", &b)) s->set_localidentitypublic(b);
  s->set_localregistrationid(ReadNumber<uint32_t>(j, "LocalRegistrationID"));
  s->set_needsrefresh(ReadBool(j, "NeedsRefresh"));
  if (const json* p = Field(j, "PendingKeyExchange")) {
    RequireObject(*p, "PendingKeyExchange");
    auto* out = s->mutable_pendingkeyexchange();
    out->set_sequence(ReadNumber<uint32_t>(*p, "Sequence"));
    if (ReadBytes(*p, "LocalBaseKeyPublic", &b)) out->set_localbasekey(b);
    if (ReadBytes(*p, "LocalBaseKeyPrivate", &b)) out->set_localbasekeyprivate(b);
    if (ReadBytes(*p, "LocalRatchetKeyPublic", &b)) out->set_localratchetkey(b);
    if (ReadBytes(*p, "LocalRatchetKeyPrivate", &b)) out->set_localratchetkeyprivate(b);
    if (ReadBytes(*p, "LocalIdentityKeyPublic", &b)) out->set_localidentitykey(b);
    if (ReadBytes(*p, "LocalIdentityKeyPrivate", &b)) out->set_localidentitykeyprivate(b);
  }
  if (const json* p = Field(j, "PendingPreKey")) {
    RequireObject(*p, "PendingPreKey");
    auto* out = s->mutable_pendingprekey();
    if (const json* id = Field(*p, "PreKeyID")) {
      RequireObject(*id, "PreKeyID");
      // A null PreKeyID and one with IsEmpty true both leave the id unset. WriteState uses only
      // the null form for that, so a record read with IsEmpty true is written back with null.
      if (!ReadBool(*id, "IsEmpty")) out->set_prekeyid(ReadNumber<uint32_t>(*id, "Value"));
    }
    // This id is signed, unlike the other numbers of a session: -1 is accepted here but rejected
    // for the PreKeyID value.
    out->set_signedprekeyid(ReadNumber<int32_t>(*p, "SignedPreKeyID"));
    if (ReadBytes(*p, "BaseKey", &b)) out->set_basekey(b);
  }
  s->set_previouscounter(ReadNumber<uint32_t>(j, "PreviousCounter"));
  for (const json& c : ReadList(j, "ReceiverChains")) ChainFromJSON(c, s->add_receiverchains());
  if (ReadBytes(j, "RemoteIdentityPublic", &b)) s->set_remoteidentitypublic(b);
  s->set_remoteregistrationid(ReadNumber<uint32_t>(j, "RemoteRegistrationID"));
  if (ReadBytes(j, "RootKey", &b)) s->set_rootkey(b);
  // The same key has two names: SenderBaseKey in the JSON and alicebasekey in the protobuf.
  // WriteState pairs them the same way.
  if (ReadBytes(j, "SenderBaseKey", &b)) s->set_alicebasekey(b);
  if (const json* c = Field(j, "SenderChain")) ChainFromJSON(*c, s->mutable_senderchain());
  s->set_sessionversion(ReadNumber<uint32_t>(j, "SessionVersion"));
}

// ---- sessions, written directly ----
//
// The session record is written on every message, so it is written straight
// into the text instead of through a JSON document: the same bytes the
// document would give (compact, keys in ascending order, as its dump()
// writes them), without building one.
class Out {
 public:
  // Keeps a reference to the string and appends to it, so the string must outlive the writer.
  explicit Out(std::string& s) : s_(s) {}
  // The key (with its separator) of the next member of an object.
  Out& Key(std::string_view k) {
    if (!first_) s_ += ',';
    first_ = false;
    // The key is copied without escaping, so it must not contain quotes, backslashes or control
    // characters.
    s_ += '"';
    s_.append(k);
    s_ += "\":";
    return *this;
  }
  void Open(char c) {
    s_ += c;
    first_ = true;
  }
  // A closed container is itself a member or element of the one around it, so whatever follows
  // needs a comma. In {"a":[],"b":1}, closing the list clears first_, and Key("b") then writes the
  // comma. This is why one flag serves all nesting depths.
  void Close(char c) {
    s_ += c;
    first_ = false;
  }
  // An element of an array.
  void Next() {
    // Must be called before each element, including one that starts with Open, because Open and
    // the value writers add no comma.
    if (!first_) s_ += ',';
    first_ = false;
  }
  void Null() { s_ += "null"; }
  void Bool(bool b) { s_ += b ? "true" : "false"; }
  template <class T>
  void Number(T v) {
    fmt::format_to(std::back_inserter(s_), "{}", v);
  }
  void Bytes(bool present, const std::string& v) {
    if (!present) return Null();
    // Base64 output contains no character that JSON has to escape, so it can be quoted as it is.
    s_ += '"';
    s_ += util::Base64Encode({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    s_ += '"';
  }

 private:
  std::string& s_;
  // True while the innermost open container has no member or element yet.
  bool first_ = true;
};

// Out does not sort, so the calls must be in ascending byte order of the keys to match what dump()
// would give. In a message key "IV" comes before "Index" because 'V' (0x56) is less than 'n'
// (0x6E). A new member has to go in at its sorted place.
void WriteChain(Out& o, const pb::SessionStructure::Chain& c) {
  o.Open('{');
  o.Key("ChainKey");
  if (c.has_chainkey()) {
    o.Open('{');
    o.Key("Index").Number(c.chainkey().index());
    o.Key("Key").Bytes(c.chainkey().has_key(), c.chainkey().key());
    o.Close('}');
  } else {
    o.Null();
  }
  o.Key("MessageKeys").Open('[');
  for (const auto& mk : c.messagekeys()) {
    o.Next();
    o.Open('{');
    o.Key("CipherKey").Bytes(mk.has_cipherkey(), mk.cipherkey());
    o.Key("IV").Bytes(mk.has_iv(), mk.iv());
    o.Key("Index").Number(mk.index());
    o.Key("MacKey").Bytes(mk.has_mackey(), mk.mackey());
    o.Close('}');
  }
  o.Close(']');
  o.Key("SenderRatchetKeyPrivate").Bytes(c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate());
  // The protobuf field without a suffix holds the public half; ChainFromJSON maps it the same way.
  o.Key("SenderRatchetKeyPublic").Bytes(c.has_senderratchetkey(), c.senderratchetkey());
  o.Close('}');
}

// Follows the same ordering rule as WriteChain. Optional sub-messages are written as null when
// unset, so every state has the same set of top-level members.
void WriteState(Out& o, const pb::SessionStructure& s) {
  o.Open('{');
  o.Key("LocalIdentityPublic").Bytes(s.has_localidentitypublic(), s.localidentitypublic());
  o.Key("LocalRegistrationID").Number(s.localregistrationid());
  o.Key("NeedsRefresh").Bool(s.needsrefresh());
  o.Key("PendingKeyExchange");
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    o.Open('{');
    o.Key("LocalBaseKeyPrivate").Bytes(p.has_localbasekeyprivate(), p.localbasekeyprivate());
    o.Key("LocalBaseKeyPublic").Bytes(p.has_localbasekey(), p.localbasekey());
    o.Key("LocalIdentityKeyPrivate").Bytes(p.has_localidentitykeyprivate(), p.localidentitykeyprivate());
    o.Key("LocalIdentityKeyPublic").Bytes(p.has_localidentitykey(), p.localidentitykey());
    o.Key("LocalRatchetKeyPrivate").Bytes(p.has_localratchetkeyprivate(), p.localratchetkeyprivate());
    o.Key("LocalRatchetKeyPublic").Bytes(p.has_localratchetkey(), p.localratchetkey());
    o.Key("Sequence").Number(p.sequence());
    o.Close('}');
  } else {
    o.Null();
  }
  o.Key("PendingPreKey");
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    o.Open('{');
    o.Key("BaseKey").Bytes(p.has_basekey(), p.basekey());
    o.Key("PreKeyID");
    if (p.has_prekeyid()) {
      o.Open('{');
      // IsEmpty is written as false here because an id is present; a missing id takes the null
      // branch instead.
      o.Key("IsEmpty").Bool(false);
      o.Key("Value").Number(p.prekeyid());
      o.Close('}');
    } else {
      o.Null();
    }
    o.Key("SignedPreKeyID").Number(p.signedprekeyid());
    o.Close('}');
  } else {
    o.Null();
  }
  o.Key("PreviousCounter").Number(s.previouscounter());
  o.Key("ReceiverChains").Open('[');
  for (const auto& c : s.receiverchains()) {
    o.Next();
    WriteChain(o, c);
  }
  o.Close(']');
  o.Key("RemoteIdentityPublic").Bytes(s.has_remoteidentitypublic(), s.remoteidentitypublic());
  o.Key("RemoteRegistrationID").Number(s.remoteregistrationid());
  o.Key("RootKey").Bytes(s.has_rootkey(), s.rootkey());
  o.Key("SenderBaseKey").Bytes(s.has_alicebasekey(), s.alicebasekey());
  o.Key("SenderChain");
  if (s.has_senderchain()) {
    WriteChain(o, s.senderchain());
  } else {
    o.Null();
  }
  o.Key("SessionVersion").Number(s.sessionversion());
  o.Close('}');
}

// ---- sender keys ----

// The message key's IV and cipher key are derived from its seed:
// HKDF-SHA256(seed, no salt, "WhisperGroup") → 16 bytes IV, 32 bytes key.
bool DeriveSenderMessageKey(const std::string& seed, std::string* iv, std::string* cipher_key) {
  // One 48-byte output is split in two: bytes 0 to 15 are the IV and bytes 16 to 47 the cipher
  // key. On failure neither string is touched.
  auto out = util::crypto::Hkdf(util::AsBytes(seed), {}, util::AsBytes("WhisperGroup"), 48);
  if (!out.ok()) return false;
  iv->assign(out->begin(), out->begin() + 16);
  cipher_key->assign(out->begin() + 16, out->end());
  return true;
}

// Uses a json document, whose object type keeps its keys sorted, so unlike in WriteState the order
// of the assignments does not affect the text.
json SenderStateToJSON(const pb::SenderKeyStateStructure& s) {
  json j = json::object();
  json keys = json::array();
  for (const auto& k : s.sendermessagekeys()) {
    std::string iv, cipher_key;
    // Without a seed, or if the derivation fails, derived is false and both IV and CipherKey are
    // written as null.
    bool derived = k.has_seed() && DeriveSenderMessageKey(k.seed(), &iv, &cipher_key);
    // A brace list made up only of pairs that start with a string becomes a JSON object, so each
    // message key is added as one object.
    keys.push_back({{"Iteration", k.iteration()},
                    {"IV", Bytes(derived, iv)},
                    {"CipherKey", Bytes(derived, cipher_key)},
                    {"Seed", Bytes(k.has_seed(), k.seed())}});
  }
  j["Keys"] = std::move(keys);
  j["KeyID"] = s.senderkeyid();
  if (s.has_senderchainkey()) {
    j["SenderChainKey"] = {{"Iteration", s.senderchainkey().iteration()},
                           {"ChainKey", Bytes(s.senderchainkey().has_seed(), s.senderchainkey().seed())}};
  } else {
    j["SenderChainKey"] = nullptr;
  }
  // For an unset sub-message the accessor returns a default instance, so the reference is valid
  // either way; the has_ checks below decide between null and a value.
  const auto& sk = s.sendersigningkey();
  j["SigningKeyPrivate"] = Bytes(s.has_sendersigningkey() && sk.has_private_(), sk.private_());
  j["SigningKeyPublic"] = Bytes(s.has_sendersigningkey() && sk.has_public_(), sk.public_());
  return j;
}

// The reverse of SenderStateToJSON, except that the derived IV and CipherKey are not read at all:
// editing them in the text has no effect, and the next write computes them again from the seed.
void SenderStateFromJSON(const json& j, pb::SenderKeyStateStructure* s) {
  RequireObject(j, "sender key state");
  std::string b;
  for (const json& k : ReadList(j, "Keys")) {
    RequireObject(k, "sender message key");
    auto* out = s->add_sendermessagekeys();
    out->set_iteration(ReadNumber<uint32_t>(k, "Iteration"));
    // IV and CipherKey follow from the seed; the seed is what the library keeps.
    if (ReadBytes(k, "Seed", &b)) out->set_seed(b);
  }
  s->set_senderkeyid(ReadNumber<uint32_t>(j, "KeyID"));
  if (const json* ck = Field(j, "SenderChainKey")) {
    RequireObject(*ck, "SenderChainKey");
    auto* out = s->mutable_senderchainkey();
    out->set_iteration(ReadNumber<uint32_t>(*ck, "Iteration"));
    if (ReadBytes(*ck, "ChainKey", &b)) out->set_seed(b);
  }
  std::string pub, priv;
  bool has_pub = ReadBytes(j, "SigningKeyPublic", &pub);
  bool has_priv = ReadBytes(j, "SigningKeyPrivate", &priv);
  // The signing key sub-message is created only if at least one half is present, so two nulls
  // leave it unset. A state with only the public half is accepted.
  if (has_pub || has_priv) {
    auto* out = s->mutable_sendersigningkey();
    if (has_pub) out->set_public_(pub);
    if (has_priv) out->set_private_(priv);
  }
}

json ParseObject(std::string_view text) {
  // The false argument turns off parse exceptions; bad text gives a discarded value instead, which
  // is reported with a fixed message. Valid JSON whose top level is not an object, such as a list,
  // is rejected by the check that follows.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw DecodeError{"invalid JSON"};
  RequireObject(j, "record");
  return j;
}

std::vector<uint8_t> Serialize(const google::protobuf::MessageLite& m) {
  std::vector<uint8_t> out(m.ByteSizeLong());
  // A message with nothing set can have size 0, and data() of an empty vector may be null, so the
  // write is skipped and an empty vector is returned.
  if (!out.empty()) m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Runs a decoding function and turns DecodeError and the JSON library's own exceptions into an
// error result. Other exceptions pass through. The function's return type must be constructible
// from util::Error, because the handlers return one in its place.
template <class Fn>
auto Guard(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const DecodeError& e) {
    return util::Error::New(e.text);
  } catch (const json::exception& e) {
    return util::Error::New(e.what());
  }
}

}  // namespace

// There is no JSON input to check in this direction, so Guard is not needed; the only error
// returned is a failed protobuf parse. A record without any session gives
// {"PreviousStates":[],"SessionState":null}.
util::Result<std::string> SessionRecordToJSON(std::span<const uint8_t> serialized) {
  pb::RecordStructure rec;
  if (!rec.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return util::Error::New("invalid serialized session record");
  }
  std::string text;
  // Room for a typical start, to save repeated growth; longer records still grow the string as
  // needed.
  text.reserve(2048);
  Out o(text);
  o.Open('{');
  o.Key("PreviousStates").Open('[');
  for (const auto& s : rec.previoussessions()) {
    o.Next();
    WriteState(o, s);
  }
  o.Close(']');
  o.Key("SessionState");
  if (rec.has_currentsession()) {
    WriteState(o, rec.currentsession());
  } else {
    o.Null();
  }
  o.Close('}');
  return text;
}

// Both members are optional: the text {} gives a record with no current session and no previous
// ones. One bad field in any state fails the whole conversion.
util::Result<std::vector<uint8_t>> SessionRecordFromJSON(std::string_view text) {
  return Guard([&]() -> util::Result<std::vector<uint8_t>> {
    json j = ParseObject(text);
    pb::RecordStructure rec;
    if (const json* s = Field(j, "SessionState")) StateFromJSON(*s, rec.mutable_currentsession());
    // States are added in list order, the order in which SessionRecordToJSON writes them, so their
    // sequence survives a round trip.
    for (const json& s : ReadList(j, "PreviousStates")) StateFromJSON(s, rec.add_previoussessions());
    return Serialize(rec);
  });
}

util::Result<std::string> SenderKeyRecordToJSON(std::span<const uint8_t> serialized) {
  pb::SenderKeyRecordStructure rec;
  if (!rec.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return util::Error::New("invalid serialized sender key record");
  }
  json states = json::array();
  for (const auto& s : rec.senderkeystates()) states.push_back(SenderStateToJSON(s));
  json j = json::object();
  j["SenderKeyStates"] = std::move(states);
  // dump() without arguments writes compact text with no spaces or line breaks.
  return j.dump();
}

// Works like SessionRecordFromJSON: a missing or null SenderKeyStates gives a record with no
// states, and one invalid state makes the whole call fail.
util::Result<std::vector<uint8_t>> SenderKeyRecordFromJSON(std::string_view text) {
  return Guard([&]() -> util::Result<std::vector<uint8_t>> {
    json j = ParseObject(text);
    pb::SenderKeyRecordStructure rec;
    for (const json& s : ReadList(j, "SenderKeyStates")) SenderStateFromJSON(s, rec.add_senderkeystates());
    return Serialize(rec);
  });
}

}  // namespace store::sig
