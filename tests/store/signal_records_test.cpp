// Signal-protocol records through the memory store: sessions and sender keys
// are kept as JSON, transcoded losslessly, and keep working.
#include "store/signal_records.h"

#include <gtest/gtest.h>
#include <signal/sender_key_record.h>
#include <signal/session_record.h>

#include <nlohmann/json.hpp>

#include "store/memory_store.h"
#include "tests/expect_ok.h"
#include "tests/store/signal_helpers.h"
#include "util/crypto.h"

namespace store {
namespace {

using json = nlohmann::json;
using testing::Ciphertext;

// Each side files its session under the other's address: Alice encrypts to kBobAddr, and Bob
// decrypts that message as coming from kAliceAddr.
const types::ProtocolAddress kAliceAddr{"62811", 0};
const types::ProtocolAddress kBobAddr{"62822", 3};

std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

// Library record → its own serialization, through JSON and back, re-read by
// the library and serialized again: nothing may change.
template <class Rec>
void ExpectLossless(const Bytes& json_bytes, util::Result<Bytes> (*from_json)(std::string_view),
                    util::Result<std::string> (*to_json)(std::span<const uint8_t>),
                    int (*deserialize)(Rec**, const uint8_t*, size_t, signal_context*),
                    int (*serialize)(signal_buffer**, Rec*)) {
  auto pb1 = from_json(Text(json_bytes));
  ASSERT_TRUE(pb1.ok()) << pb1.error().Message();
  // The library parses the transcoded bytes and writes them out again, so the JSON is checked
  // against its own encoder and not just against our two transcoders agreeing with each other.
  sig::Ref<Rec> rec;
  ASSERT_EQ(deserialize(rec.out(), pb1->data(), pb1->size(), sig::GlobalContext()), 0);
  sig::Buffer lib;
  ASSERT_EQ(serialize(lib.out(), rec.get()), 0);
  auto again = to_json(lib.span());
  ASSERT_TRUE(again.ok());
  // Compared as parsed documents, so the order of keys cannot fail this check; the tests compare
  // the exact text separately.
  EXPECT_EQ(json::parse(*again), json::parse(Text(json_bytes)));
  auto pb2 = from_json(*again);
  ASSERT_TRUE(pb2.ok());
  // Bytes against bytes: a field the library writes but the JSON drops would be present in lib and
  // absent from pb2.
  EXPECT_EQ(*pb2, lib.vec()) << "library serialization has fields the transcoder does not keep";
}

// ExpectLossless takes a serializer with a non-const record pointer. The library's session
// serializer takes a const one, and function pointers do not convert across that difference, hence
// this wrapper.
int SerializeSession(signal_buffer** b, session_record* r) { return session_record_serialize(b, r); }

// GoogleTest builds a new fixture for each test, so both devices start with empty stores and new
// keys.
class SignalMemoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Device> alice = NewMemoryDevice();
  std::shared_ptr<Device> bob = NewMemoryDevice();
  util::Context ctx = util::Context::Background();

  // Only Alice has a session afterwards. Bob's comes into being when he decrypts her first
  // message, so a test must let that happen before he can encrypt to her. It returns void because
  // the ASSERT macros require it.
  void Connect() {
    auto prekeys = bob->PreKeys->GetOrGenPreKeys(ctx, 1);
    ASSERT_TRUE(prekeys.ok());
    ASSERT_OK(testing::ProcessBundle(*alice, kBobAddr, *bob, (*prekeys)[0]));
  }
};

TEST_F(SignalMemoryTest, SessionRecordsAreSpecifiedJSONAndLossless) {
  Connect();
  for (int i = 0; i < 3; i++) {
    auto ct = testing::Encrypt(*alice, kBobAddr, "hello " + std::to_string(i));
    ASSERT_TRUE(ct.ok()) << ct.error().Message();
    // Bob has not answered yet, so each of the three messages still carries the prekey data and
    // not just the first.
    EXPECT_EQ(ct->Type, sig::MessageType::kPreKey);
    auto pt = testing::Decrypt(*bob, kAliceAddr, *ct);
    ASSERT_TRUE(pt.ok()) << pt.error().Message();
    EXPECT_EQ(*pt, "hello " + std::to_string(i));
  }
  // Skip one reply so the receiver keeps a skipped message key.
  auto skipped = testing::Encrypt(*bob, kAliceAddr, "skipped");
  // Bob's chain gives "skipped" index 0 and "reply" index 1. Decrypting only the reply makes Alice
  // step over index 0 and store its message key.
  auto reply = testing::Encrypt(*bob, kAliceAddr, "reply");
  ASSERT_TRUE(skipped.ok() && reply.ok());
  EXPECT_EQ(testing::Decrypt(*alice, kBobAddr, *reply).value(), "reply");

  auto stored = alice->Sessions->GetSession(ctx, kBobAddr.String());
  ASSERT_TRUE(stored.ok());
  // The parsed object keeps its keys sorted, so dumping it yields the canonical text. Equality
  // with the stored bytes therefore checks both key order and the absence of whitespace.
  json rec = json::parse(Text(*stored));
  // Written byte for byte as a JSON document's compact dump would write it
  // (keys in ascending order), as records always were.
  EXPECT_EQ(rec.dump(), Text(*stored));
  ASSERT_TRUE(rec.contains("PreviousStates"));
  EXPECT_TRUE(rec["PreviousStates"].is_array());
  const json& st = rec["SessionState"];
  for (const char* key : {"LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh", "PendingKeyExchange",
                          "PendingPreKey", "PreviousCounter", "ReceiverChains", "RemoteIdentityPublic",
                          "RemoteRegistrationID", "RootKey", "SenderBaseKey", "SenderChain", "SessionVersion"}) {
    EXPECT_TRUE(st.contains(key)) << key;
  }
  // Together with the thirteen names checked above, this rules out any additional key.
  EXPECT_EQ(st.size(), 13u);
  EXPECT_EQ(st["SessionVersion"], 3);
  EXPECT_EQ(st["RemoteRegistrationID"], bob->RegistrationID);
  EXPECT_EQ(st["LocalRegistrationID"], alice->RegistrationID);
  auto local_ident = util::Base64Decode(st["LocalIdentityPublic"].get<std::string>());
  ASSERT_TRUE(local_ident.ok());
  // One type byte followed by the 32-byte public key; the device holds the key without the type
  // byte, so the comparison below starts at the second byte.
  ASSERT_EQ(local_ident->size(), 33u);
  EXPECT_EQ((*local_ident)[0], kDjbKeyType);
  EXPECT_TRUE(std::equal(alice->IdentityKey.Pub.begin(), alice->IdentityKey.Pub.end(), local_ident->begin() + 1));
  EXPECT_TRUE(st["PendingKeyExchange"].is_null());
  EXPECT_TRUE(st["PendingPreKey"].is_null());  // cleared once Bob answered
  // The chain of Bob's signed prekey and the chain of Bob's reply.
  ASSERT_EQ(st["ReceiverChains"].size(), 2u);
  // Chains are kept oldest first, so the one made by Bob's reply is last.
  const json& chain = st["ReceiverChains"][1];
  EXPECT_TRUE(chain["SenderRatchetKeyPrivate"].is_null());
  ASSERT_EQ(chain["MessageKeys"].size(), 1u);  // the skipped one
  const json& mk = chain["MessageKeys"][0];
  EXPECT_EQ(mk["Index"], 0);
  for (const char* key : {"CipherKey", "MacKey", "IV"}) EXPECT_TRUE(mk[key].is_string()) << key;
  // Indexes 0 and 1 have been derived, one stored and one used, so the chain stands at 2, the
  // index of Bob's next message.
  EXPECT_EQ(chain["ChainKey"]["Index"], 2);
  // Alice holds the private half of her own ratchet key only; for Bob's chains above it is null.
  EXPECT_TRUE(st["SenderChain"]["SenderRatchetKeyPrivate"].is_string());
  // Run at this point because the record now holds a skipped message key, which must survive the
  // round trip too.
  ExpectLossless<session_record>(*stored, sig::SessionRecordFromJSON, sig::SessionRecordToJSON,
                                 session_record_deserialize, SerializeSession);

  // The skipped message still decrypts from the stored skipped key.
  EXPECT_EQ(testing::Decrypt(*alice, kBobAddr, *skipped).value(), "skipped");
}

TEST_F(SignalMemoryTest, PendingPreKeyIsKeptUntilAnswered) {
  // Nothing is sent in this test: the pending prekey is recorded as soon as the bundle is
  // processed.
  Connect();
  auto stored = alice->Sessions->GetSession(ctx, kBobAddr.String());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(json::parse(Text(*stored)).dump(), Text(*stored));
  json st = json::parse(Text(*stored))["SessionState"];
  ASSERT_TRUE(st["PendingPreKey"].is_object());
  // The id is an object holding a value and a flag. A bare number in its place is refused, as
  // BadRecordsGiveErrors checks.
  EXPECT_EQ(st["PendingPreKey"]["PreKeyID"]["Value"], 1);
  EXPECT_EQ(st["PendingPreKey"]["PreKeyID"]["IsEmpty"], false);
  EXPECT_EQ(st["PendingPreKey"]["SignedPreKeyID"], 1);
  EXPECT_TRUE(st["PendingPreKey"]["BaseKey"].is_string());
  EXPECT_TRUE(st["ReceiverChains"].is_array());
  // Covers the pending prekey fields, which are already cleared in the record that the test above
  // transcodes.
  ExpectLossless<session_record>(*stored, sig::SessionRecordFromJSON, sig::SessionRecordToJSON,
                                 session_record_deserialize, SerializeSession);
}

TEST_F(SignalMemoryTest, SenderKeyRecordsAreSpecifiedJSONAndLossless) {
  testing::GroupName g{"120363@g.us", kAliceAddr};
  auto dist = testing::GroupCreate(*alice, g);
  ASSERT_TRUE(dist.ok()) << dist.error().Message();
  ASSERT_OK(testing::GroupProcess(*bob, g, *dist));
  // The three messages use iterations 0, 1 and 2. Bob opens the last one first, so he must derive
  // and keep the keys of the two before it.
  auto m1 = testing::GroupEncrypt(*alice, g, "one");
  auto m2 = testing::GroupEncrypt(*alice, g, "two");
  auto m3 = testing::GroupEncrypt(*alice, g, "three");
  ASSERT_TRUE(m1.ok() && m2.ok() && m3.ok());
  EXPECT_EQ(testing::GroupDecrypt(*bob, g, *m3).value(), "three");

  auto stored = bob->SenderKeys->GetSenderKey(ctx, g.group, kAliceAddr.String());
  ASSERT_TRUE(stored.ok());
  json rec = json::parse(Text(*stored));
  ASSERT_EQ(rec["SenderKeyStates"].size(), 1u);
  const json& st = rec["SenderKeyStates"][0];
  EXPECT_EQ(st.size(), 5u);
  EXPECT_TRUE(st["SigningKeyPrivate"].is_null());  // only the sender has it
  EXPECT_TRUE(st["SigningKeyPublic"].is_string());
  // Iterations 0 to 2 have been derived, so the next message Bob expects is 3.
  EXPECT_EQ(st["SenderChainKey"]["Iteration"], 3);
  ASSERT_EQ(st["Keys"].size(), 2u);  // iterations 0 and 1 were skipped
  const json& key = st["Keys"][0];
  EXPECT_EQ(key["Iteration"], 0);
  // The library's own record keeps just the iteration and seed of a skipped key. The IV and cipher
  // key follow from the seed: 16 bytes for an AES block and 32 for an AES-256 key.
  EXPECT_EQ(util::Base64Decode(key["IV"].get<std::string>())->size(), 16u);
  EXPECT_EQ(util::Base64Decode(key["CipherKey"].get<std::string>())->size(), 32u);
  EXPECT_EQ(util::Base64Decode(key["Seed"].get<std::string>())->size(), 32u);
  ExpectLossless<sender_key_record>(*stored, sig::SenderKeyRecordFromJSON, sig::SenderKeyRecordToJSON,
                                    sender_key_record_deserialize, sender_key_record_serialize);

  auto own = alice->SenderKeys->GetSenderKey(ctx, g.group, kAliceAddr.String());
  EXPECT_TRUE(json::parse(Text(*own))["SenderKeyStates"][0]["SigningKeyPrivate"].is_string());

  // Both messages are older than the chain's position, so they can be opened only with the two
  // stored keys.
  EXPECT_EQ(testing::GroupDecrypt(*bob, g, *m1).value(), "one");
  EXPECT_EQ(testing::GroupDecrypt(*bob, g, *m2).value(), "two");
}

TEST(SignalRecordsTest, BadRecordsGiveErrors) {
  // Besides text that is no JSON object, these cover a wrong type at each depth, bad base64, a
  // version given as a string and a negative number where an unsigned one is needed.
  const char* cases[] = {
      "", "[]", "not json", R"({"SessionState": 5})", R"({"SessionState": {"RootKey": "@@@@"}})",
      R"({"SessionState": {"SessionVersion": "3"}})", R"({"SessionState": {"SessionVersion": -1}})",
      R"({"SessionState": {"ReceiverChains": {}}})", R"({"PreviousStates": [1]})",
      R"({"SessionState": {"PendingPreKey": {"PreKeyID": 4}}})",
  };
  for (const char* c : cases) EXPECT_FALSE(sig::SessionRecordFromJSON(c).ok()) << c;
  EXPECT_FALSE(sig::SenderKeyRecordFromJSON(R"({"SenderKeyStates": [{"Keys": [{"Seed": 1}]}]})").ok());
  // Each byte has its continuation bit set, so the first protobuf varint never ends.
  EXPECT_FALSE(sig::SessionRecordToJSON(Bytes{0xff, 0xff, 0xff}).ok());
}

TEST(SignalRecordsTest, Base64RoundTripAndStrictness) {
  // Lengths 0 to 6 cover every remainder modulo 3, and so no padding, one pad character and two.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    Bytes b(s.begin(), s.end());
    auto back = util::Base64Decode(util::Base64Encode(b));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);
  }
  // Two bytes are 16 bits, which fill three characters of six bits each, with one pad to complete
  // the group of four.
  EXPECT_EQ(util::Base64Encode(Bytes{'f', 'o'}), "Zm8=");
  // In order: padding left out, padding in the middle, too much padding, data after the padding,
  // and a trailing newline.
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm8=Zm8=", "Zm9v\n"})
    EXPECT_FALSE(util::Base64Decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace store

namespace store {
namespace {

TEST(SignalBundleTest, LibraryChecksSignatureAndIdentityTrust) {
  auto alice = NewMemoryDevice();
  auto bob = NewMemoryDevice();
  util::Context ctx = util::Context::Background();
  PreKey pk = bob->PreKeys->GetOrGenPreKeys(ctx, 1).value()[0];
  sig::PreKeyBundle bundle = testing::BundleOf(*bob, kBobAddr.DeviceID, pk);

  // The library verifies our signature on the signed prekey.
  sig::PreKeyBundle tampered = bundle;
  // One flipped bit is enough. The change is made on a copy, so the intact bundle can be used
  // afterwards to show that the signature was the sole obstacle.
  tampered.SignedPreKeySignature[3] ^= 0x40;
  util::Error err = sig::ProcessBundle(ctx, *alice, kBobAddr, tampered);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(sig::LibraryCode(err), SG_ERR_INVALID_KEY);
  // The refused bundle must leave no session behind.
  EXPECT_FALSE(alice->ContainsSession(ctx, kBobAddr).value());

  // This first success also records Bob's identity key for the address, which the next bundle is
  // measured against.
  ASSERT_OK(sig::ProcessBundle(ctx, *alice, kBobAddr, bundle));
  // Another identity at the same address is not trusted.
  auto impostor = NewMemoryDevice();
  // The impostor signs the bundle properly with its own identity, so the signature check passes
  // and the changed identity is what gets it refused.
  err = sig::ProcessBundle(ctx, *alice, kBobAddr,
                           testing::BundleOf(*impostor, kBobAddr.DeviceID,
                                             impostor->PreKeys->GetOrGenPreKeys(ctx, 1).value()[0]));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(sig::LibraryCode(err), SG_ERR_UNTRUSTED_IDENTITY);
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// Stored records that parse as JSON but hold nonsense for the library must
// give errors, never crash it.
TEST(SignalBundleTest, NonsenseStoredSessionsFailCleanly) {
  util::Context ctx = util::Context::Background();
  // Missing states, missing keys, keys far too short after decoding, and null or half-filled
  // chains: each parses as JSON, so the fault shows only once the record is used.
  const char* records[] = {
      R"({"SessionState": null, "PreviousStates": null})",
      R"({"SessionState": {"SessionVersion": 3}})",
      R"({"SessionState": {"SessionVersion": 3, "RootKey": "AAAA", "LocalIdentityPublic": "AAAA",
          "RemoteIdentityPublic": "AAAA", "SenderChain": {"SenderRatchetKeyPublic": "AAAA",
          "SenderRatchetKeyPrivate": "AAAA", "ChainKey": {"Key": "AAAA", "Index": 4}}}})",
      R"({"SessionState": {"SessionVersion": 3, "SenderChain": {"ChainKey": null, "MessageKeys": [{"Index": 1}]},
          "ReceiverChains": [{"SenderRatchetKeyPublic": "BQ==", "MessageKeys": [{"CipherKey": "AA=="}]}],
          "PendingPreKey": {"PreKeyID": {"Value": 1, "IsEmpty": false}, "BaseKey": "AAAA"}}})",
  };
  for (const char* rec : records) {
    SCOPED_TRACE(rec);
    auto alice = NewMemoryDevice();
    std::string text(rec);
    // The store accepts the raw bytes as they are; the error is expected from Encrypt, which has
    // to load them.
    ASSERT_OK(alice->Sessions->PutSession(ctx, kBobAddr.String(), Bytes(text.begin(), text.end())));
    auto ct = testing::Encrypt(*alice, kBobAddr, "hello");
    EXPECT_FALSE(ct.ok());
    auto bob = NewMemoryDevice();
    auto other = NewMemoryDevice();
    // The other device writes a genuine prekey message first, so the planted record is the only
    // bad input when Bob decrypts. The address is a shared label here: each of the two files the
    // other under it.
    ASSERT_OK(testing::ProcessBundle(*other, kAliceAddr, *bob,
                                     bob->PreKeys->GetOrGenPreKeys(ctx, 1).value()[0]));
    auto msg = testing::Encrypt(*other, kAliceAddr, "x").value();
    // Bob's stored session with that peer is the nonsense record.
    ASSERT_OK(bob->Sessions->PutSession(ctx, kAliceAddr.String(), Bytes(text.begin(), text.end())));
    auto pt = testing::Decrypt(*bob, kAliceAddr, msg);
    (void)pt;  // a fresh prekey message may still be accepted; it must not crash
  }
}

TEST(SignalBundleTest, NonsenseStoredSenderKeysFailCleanly) {
  util::Context ctx = util::Context::Background();
  const char* records[] = {
      R"({"SenderKeyStates": null})",
      R"({"SenderKeyStates": [{}]})",
      R"({"SenderKeyStates": [{"KeyID": 1, "SenderChainKey": {"Iteration": 0, "ChainKey": "AAAA"},
          "SigningKeyPublic": "AAAA", "SigningKeyPrivate": "AAAA", "Keys": [{"Iteration": 1, "Seed": "AA=="}]}]})",
  };
  for (const char* rec : records) {
    SCOPED_TRACE(rec);
    auto alice = NewMemoryDevice();
    testing::GroupName g{"1@g.us", kAliceAddr};
    std::string text(rec);
    // Planted under the group and sender that the helpers look up through g, so both calls below
    // meet this record.
    ASSERT_OK(alice->SenderKeys->PutSenderKey(ctx, g.group, kAliceAddr.String(),
                                              Bytes(text.begin(), text.end())));
    auto m = testing::GroupEncrypt(*alice, g, "hello");
    EXPECT_FALSE(m.ok());
    // Four bytes cannot hold the 64-byte signature that ends a group message, so this must fail
    // whatever the record holds.
    auto d = testing::GroupDecrypt(*alice, g, Bytes{0x33, 1, 2, 3});
    EXPECT_FALSE(d.ok());
  }
}

}  // namespace
}  // namespace store
