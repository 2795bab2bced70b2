// Reading prekeys and prekey bundles from the service's fetch answer.
#include <gtest/gtest.h>

#include "client/send/encrypt_for_devices.h"
#include "client/prekeys/prekeys.h"
#include "tests/expect_ok.h"

namespace {

// Checks how a prekey answer is turned into a key bundle, and how outgoing messages are marshalled
// and padded. Small builders assemble the answer from the inside out: byte fields go into key
// nodes, key nodes into a user node, and that node goes to the parser. Fill bytes differ between
// fields (identity 3, value 7, signature 9 in the full bundle), so reading the wrong child shows
// up in the value. The client functions are called directly, without a service or a store.
binary::Node Bytes(const char* tag, size_t n, uint8_t fill = 1) {
  return binary::Node{tag, {}, std::vector<uint8_t>(n, fill)};
}

// A sig_len of 0 leaves the signature child out altogether instead of adding an empty one; the
// missing-signature case relies on that. The id is given as raw bytes so that ids of a wrong
// length can be built too.
binary::Node Key(const char* tag, std::vector<uint8_t> id, size_t sig_len = 0) {
  binary::Nodes children{binary::Node{"id", {}, std::move(id)}, Bytes("value", 32, 7)};
  if (sig_len) children.push_back(Bytes("signature", sig_len, 9));
  return binary::Node{tag, {}, std::move(children)};
}

binary::Node User(binary::Nodes children) { return binary::Node{"user", {}, std::move(children)}; }

TEST(NodeToPreKeyBundle, KeysInsideOrDirectlyInTheUser) {
  binary::Nodes keys{Bytes("identity", 32, 3), Key("key", {0, 1, 2}), Key("skey", {0, 0, 9}, 64)};
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "keys child" : "direct");
    // Registration bytes are read big-endian: 0, 0, 1, 2 gives 1 * 256 + 2 = 258, the number
    // expected below.
    binary::Nodes children{binary::Node{"registration", {}, std::vector<uint8_t>{0, 0, 1, 2}}};
    if (nested) {
      children.push_back(binary::Node{"keys", {}, keys});
    } else {
      children.insert(children.end(), keys.begin(), keys.end());
    }
    auto b = client::nodeToPreKeyBundle(4, User(children));
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->RegistrationID, 258u);
    EXPECT_EQ(b->DeviceID, 4);
    EXPECT_EQ(b->PreKeyID, std::optional<uint32_t>(0x000102));
    EXPECT_EQ(b->SignedPreKeyID, 9u);
    EXPECT_EQ(b->IdentityKey[0], 3);
    EXPECT_EQ(b->SignedPreKeySignature[63], 9);
  }
}

TEST(NodeToPreKeyBundle, WithoutOneTimePrekey) {
  // A one-time prekey is optional, so a user without a "key" child must still parse, with both the
  // id and the public key left empty rather than zero.
  auto b = client::nodeToPreKeyBundle(
      0, User({Bytes("registration", 4), Bytes("identity", 32), Key("skey", {0, 0, 1}, 64)}));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->PreKeyID.has_value());
  EXPECT_FALSE(b->PreKeyPublic.has_value());
}

TEST(NodeToPreKeyBundle, Errors) {
  struct Case {
    const char* name;
    binary::Node node;
    std::string want;
  };
  // Messages are compared whole, which also pins the order of the checks. The error child wins
  // over the valid registration beside it, and a short registration is reported although the
  // identity is missing as well.
  std::vector<Case> cases{
      {"error child",
       User({binary::Node{"error", {{"code", "404"}}, {}}, Bytes("registration", 4)}),
       "got error getting prekeys: <error code=\"404\"/>"},
      {"short registration", User({Bytes("registration", 3)}),
       "invalid registration ID in prekey response"},
      {"short identity", User({Bytes("registration", 4), Bytes("identity", 31)}),
       "invalid identity key in prekey response"},
      {"bad one-time id",
       User({Bytes("registration", 4), Bytes("identity", 32), Key("key", {1, 2}),
             Key("skey", {0, 0, 1}, 64)}),
       "invalid prekey in prekey response: prekey ID has unexpected number of bytes (2, expected "
       "3)"},
      {"63-byte signature",
       User({Bytes("registration", 4), Bytes("identity", 32), Key("skey", {0, 0, 1}, 63)}),
       "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes "
       "(63, expected 64)"},
      {"no signed prekey", User({Bytes("registration", 4), Bytes("identity", 32)}),
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = client::nodeToPreKeyBundle(0, c.node);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().Message(), c.want);
  }
}

TEST(NodeToPreKey, SignatureOnlyForSignedPrekeysAndContentChecks) {
  // The tag decides, not the content: a 64-byte signature under "key" is ignored, while "skey"
  // without one is an error at the end of this test.
  auto one_time = client::nodeToPreKey(Key("key", {0, 0, 5}, 64));
  ASSERT_TRUE(one_time.ok());
  EXPECT_FALSE(one_time->Signature.has_value());
  EXPECT_EQ(one_time->KeyID, 5u);

  // The text "abc" has the right length of three, so only the content type can be the reason for
  // the refusal.
  auto text_id =
      client::nodeToPreKey(binary::Node{"key", {}, binary::Nodes{binary::Node{"id", {}, "abc"}}});
  ASSERT_FALSE(text_id.ok());
  EXPECT_EQ(text_id.error().Message().rfind("prekey ID has unexpected content (", 0), 0u)
      << text_id.error().Message();

  auto no_id = client::nodeToPreKey(binary::Node{"key", {}, binary::Nodes{Bytes("value", 32)}});
  EXPECT_EQ(no_id.error().Message(), "prekey node doesn't contain ID tag");
  auto no_value = client::nodeToPreKey(binary::Node{"key", {}, binary::Nodes{Bytes("id", 3)}});
  EXPECT_EQ(no_value.error().Message(), "prekey node doesn't contain value tag");
  auto no_sig = client::nodeToPreKey(Key("skey", {0, 0, 1}));
  EXPECT_EQ(no_sig.error().Message(), "prekey node doesn't contain signature tag");
}

TEST(PadMessage, OneToFifteenBytesEachEqualToTheCount) {
  const std::vector<uint8_t> input{1, 2, 3};
  std::set<size_t> lengths;
  // With a random length per call, 300 rounds make it practically impossible to see five or fewer
  // of the 15 lengths, so the last check does not fail by chance.
  for (int i = 0; i < 300; ++i) {
    auto padded = client::padMessage(input);
    ASSERT_GE(padded.size(), input.size() + 1);
    ASSERT_LE(padded.size(), input.size() + 15);
    const size_t pad = padded.size() - input.size();
    EXPECT_EQ(padded.back(), pad);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), padded.begin()));
    // Each padding byte holds the count, so a receiver can read the last byte and strip that many.
    // Three input bytes padded by 4 end in 4, 4, 4, 4.
    for (size_t j = input.size(); j < padded.size(); ++j) ASSERT_EQ(padded[j], pad);
    lengths.insert(pad);
  }
  EXPECT_GT(lengths.size(), 5u);  // drawn anew each time
}

TEST(MarshalMessage, OwnDevicesCopyOnlyForPeople) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("hi");
  msg.mutable_messagecontextinfo()->set_messagesecret("secret");
  const types::JID person = types::NewJID("5511", types::kDefaultUserServer);
  auto m = client::marshalMessage(person, &msg);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->dsmPlaintext.has_value());
  WAWebProtobufsE2E::Message dsm;
  ASSERT_TRUE(
      dsm.ParseFromArray(m->dsmPlaintext->data(), static_cast<int>(m->dsmPlaintext->size())));
  EXPECT_EQ(dsm.devicesentmessage().destinationjid(), "5511@s.whatsapp.net");
  EXPECT_EQ(dsm.devicesentmessage().message().conversation(), "hi");
  // The secret has to be on the outer message that wraps the copy for own devices.
  EXPECT_EQ(dsm.messagecontextinfo().messagesecret(), "secret");

  auto group = client::marshalMessage(types::NewJID("123-456", types::kGroupServer), &msg);
  ASSERT_TRUE(group.ok());
  EXPECT_FALSE(group->dsmPlaintext.has_value());
  EXPECT_FALSE(group->plaintext.empty());

  // A null message is accepted here and yields empty plaintext, not an error.
  auto none = client::marshalMessage(types::NewJID("1", types::kNewsletterServer), nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->plaintext.empty());
  EXPECT_FALSE(none->dsmPlaintext.has_value());
}

}  // namespace
