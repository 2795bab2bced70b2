// Wire-level checks of the generated schemas: the expected bytes are written
// out by hand from the field numbers (tag = field << 3 | wire type), so a
// wrong number cannot hide behind a serialize/parse round trip.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsWa6.pb.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVarint = 0;
constexpr uint32_t kLen = 2;

void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutTag(Bytes& out, uint32_t field, uint32_t wire_type) {
  PutVarint(out, (uint64_t{field} << 3) | wire_type);
}

void PutLenField(Bytes& out, uint32_t field, const Bytes& body) {
  PutTag(out, field, kLen);
  PutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void PutStringField(Bytes& out, uint32_t field, const std::string& s) {
  PutLenField(out, field, Bytes(s.begin(), s.end()));
}

void PutVarintField(Bytes& out, uint32_t field, uint64_t v) {
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

Bytes Serialize(const google::protobuf::MessageLite& msg) {
  std::string s;
  EXPECT_TRUE(msg.SerializeToString(&s));
  return Bytes(s.begin(), s.end());
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(MessageWireTest, ConversationIsFieldOne) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("hi");
  EXPECT_EQ(Serialize(msg), (Bytes{0x0A, 0x02, 'h', 'i'}));
}

TEST(MessageWireTest, ExtendedTextIsFieldSixWithTextOne) {
  WAWebProtobufsE2E::Message msg;
  msg.mutable_extendedtextmessage()->set_text("yo");
  EXPECT_EQ(Serialize(msg), (Bytes{0x32, 0x04, 0x0A, 0x02, 'y', 'o'}));
}

TEST(MessageWireTest, DeviceSentMessageCarriesDestinationMessageAndContext) {
  WAWebProtobufsE2E::Message msg;
  auto* dsm = msg.mutable_devicesentmessage();
  dsm->set_destinationjid("1@s");
  dsm->mutable_message()->set_conversation("a");
  dsm->set_phash("p");
  msg.mutable_messagecontextinfo()->set_messagesecret("k");

  Bytes inner;
  PutStringField(inner, 1, "1@s");
  PutLenField(inner, 2, Bytes{0x0A, 0x01, 'a'});
  PutStringField(inner, 3, "p");
  Bytes want;
  PutLenField(want, 31, inner);
  PutLenField(want, 35, Bytes{0x1A, 0x01, 'k'});
  // Field 31 needs a two-byte tag: 31 << 3 | 2 = 250.
  ASSERT_EQ(want[0], 0xFA);
  ASSERT_EQ(want[1], 0x01);

  EXPECT_EQ(Serialize(msg), want);

  WAWebProtobufsE2E::Message parsed;
  ASSERT_TRUE(parsed.ParseFromString(AsString(want)));
  EXPECT_EQ(parsed.devicesentmessage().destinationjid(), "1@s");
  EXPECT_EQ(parsed.devicesentmessage().message().conversation(), "a");
  EXPECT_EQ(parsed.devicesentmessage().phash(), "p");
  EXPECT_EQ(parsed.messagecontextinfo().messagesecret(), "k");
}

TEST(MessageWireTest, ProtocolPartsUseTheirFieldNumbers) {
  WAWebProtobufsE2E::Message msg;
  auto* skdm = msg.mutable_senderkeydistributionmessage();
  skdm->set_groupid("g");
  skdm->set_axolotlsenderkeydistributionmessage("d");
  auto* resp = msg.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid("s");
  resp->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes("w");

  Bytes want;
  PutLenField(want, 2, Bytes{0x0A, 0x01, 'g', 0x12, 0x01, 'd'});
  Bytes result;
  PutLenField(result, 4, Bytes{0x0A, 0x01, 'w'});
  Bytes response;
  PutVarintField(response, 1, 4);
  PutStringField(response, 2, "s");
  PutLenField(response, 3, result);
  Bytes protocol;
  PutLenField(protocol, 17, response);
  PutLenField(want, 12, protocol);

  EXPECT_EQ(Serialize(msg), want);
}

// Each wrapper is a FutureProofMessage whose field 1 holds the inner message.
TEST(MessageWireTest, WrappersUseTheirFieldNumbers) {
  using M = WAWebProtobufsE2E::Message;
  struct Case {
    const char* name;
    uint32_t field;
    WAWebProtobufsE2E::FutureProofMessage* (M::*mutable_wrapper)();
    const WAWebProtobufsE2E::FutureProofMessage& (M::*wrapper)() const;
  };
  const Case cases[] = {
      {"viewOnceMessage", 37, &M::mutable_viewoncemessage, &M::viewoncemessage},
      {"ephemeralMessage", 40, &M::mutable_ephemeralmessage, &M::ephemeralmessage},
      {"documentWithCaptionMessage", 53, &M::mutable_documentwithcaptionmessage,
       &M::documentwithcaptionmessage},
      {"viewOnceMessageV2", 55, &M::mutable_viewoncemessagev2, &M::viewoncemessagev2},
      {"editedMessage", 58, &M::mutable_editedmessage, &M::editedmessage},
      {"viewOnceMessageV2Extension", 59, &M::mutable_viewoncemessagev2extension,
       &M::viewoncemessagev2extension},
      {"lottieStickerMessage", 74, &M::mutable_lottiestickermessage, &M::lottiestickermessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    M msg;
    (msg.*c.mutable_wrapper)()->mutable_message()->set_conversation("x");
    Bytes want;
    PutLenField(want, c.field, Bytes{0x0A, 0x03, 0x0A, 0x01, 'x'});
    EXPECT_EQ(Serialize(msg), want);

    M parsed;
    ASSERT_TRUE(parsed.ParseFromString(AsString(want)));
    EXPECT_EQ((parsed.*c.wrapper)().message().conversation(), "x");
  }
}

TEST(HandshakeWireTest, ClientHelloAndFinishFields) {
  const std::string key(32, '\x07');
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(key);
  Bytes hello_body;
  PutStringField(hello_body, 1, key);
  Bytes want_hello;
  PutLenField(want_hello, 2, hello_body);
  EXPECT_EQ(Serialize(hello), want_hello);

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_("S");
  finish.mutable_clientfinish()->set_payload("P");
  Bytes want_finish;
  PutLenField(want_finish, 4, Bytes{0x0A, 0x01, 'S', 0x12, 0x01, 'P'});
  EXPECT_EQ(Serialize(finish), want_finish);
}

TEST(HandshakeWireTest, ServerHelloParsesFromFieldThree) {
  Bytes server;
  PutStringField(server, 1, "e");
  PutStringField(server, 2, "s");
  PutStringField(server, 3, "p");
  Bytes wire;
  PutLenField(wire, 3, server);
  WAWebProtobufsWa6::HandshakeMessage msg;
  ASSERT_TRUE(msg.ParseFromString(AsString(wire)));
  ASSERT_TRUE(msg.has_serverhello());
  EXPECT_EQ(msg.serverhello().ephemeral(), "e");
  EXPECT_EQ(msg.serverhello().static_(), "s");
  EXPECT_EQ(msg.serverhello().payload(), "p");
}

TEST(ClientPayloadWireTest, LoginPayloadKeyFields) {
  using CP = WAWebProtobufsWa6::ClientPayload;
  CP payload;
  payload.set_username(300);
  payload.set_passive(true);
  payload.mutable_useragent()->set_platform(CP::UserAgent::WEB);
  payload.mutable_webinfo()->set_websubplatform(CP::WebInfo::WEB_BROWSER);
  payload.set_connecttype(CP::WIFI_UNKNOWN);
  payload.set_connectreason(CP::USER_ACTIVATED);
  payload.set_device(3);
  payload.set_pull(true);

  Bytes want;
  PutVarintField(want, 1, 300);
  PutVarintField(want, 3, 1);
  PutLenField(want, 5, Bytes{0x08, 14});
  PutLenField(want, 6, Bytes{0x20, 0x00});
  PutVarintField(want, 12, 1);
  PutVarintField(want, 13, 1);
  PutVarintField(want, 18, 3);
  PutVarintField(want, 33, 1);
  EXPECT_EQ(Serialize(payload), want);
}

TEST(ClientPayloadWireTest, RegistrationDataFields) {
  using CP = WAWebProtobufsWa6::ClientPayload;
  CP payload;
  auto* reg = payload.mutable_devicepairingdata();
  reg->set_eregid("R");
  reg->set_ekeytype("\x05");
  reg->set_eident("I");
  reg->set_eskeyid("K");
  reg->set_eskeyval("V");
  reg->set_eskeysig("G");
  reg->set_buildhash("H");
  reg->set_deviceprops("D");

  Bytes body;
  PutStringField(body, 1, "R");
  PutStringField(body, 2, "\x05");
  PutStringField(body, 3, "I");
  PutStringField(body, 4, "K");
  PutStringField(body, 5, "V");
  PutStringField(body, 6, "G");
  PutStringField(body, 7, "H");
  PutStringField(body, 8, "D");
  Bytes want;
  PutLenField(want, 19, body);
  EXPECT_EQ(Serialize(payload), want);
}

TEST(ClientPayloadWireTest, AppVersionCarriesTheServiceFieldNumbers) {
  WAWebProtobufsWa6::ClientPayload payload;
  auto* version = payload.mutable_useragent()->mutable_appversion();
  version->set_primary(2);
  version->set_secondary(3000);
  version->set_tertiary(1023);

  Bytes app_version;
  PutVarintField(app_version, 1, 2);
  PutVarintField(app_version, 2, 3000);
  PutVarintField(app_version, 3, 1023);
  Bytes user_agent;
  PutLenField(user_agent, 2, app_version);
  Bytes want;
  PutLenField(want, 5, user_agent);
  // userAgent (5) > appVersion (2) > primary 2, secondary 3000, tertiary 1023
  EXPECT_EQ(want, (Bytes{0x2A, 0x0A, 0x12, 0x08, 0x08, 0x02, 0x10, 0xB8, 0x17, 0x18, 0xFF, 0x07}));
  EXPECT_EQ(Serialize(payload), want);
}

}  // namespace
