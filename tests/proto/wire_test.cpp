// Wire-level checks of the generated schemas: the expected bytes are written
// out by hand from the field numbers (tag = field << 3 | wire type), so a
// wrong number cannot hide behind a serialize/parse round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/WACompanionReg.pb.h"
#include "proto/WAServerSync.pb.h"
#include "proto/WASyncAction.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsHistorySync.pb.h"
#include "proto/WAWebProtobufsWa6.pb.h"
#include "proto/WAWebProtobufsWeb.pb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wire types fill the low three bits of a tag. Varint (0) carries integers, bools and enums.
// Length-delimited (2) carries strings, bytes and embedded messages. The helpers below write no
// other wire type.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLen = 2;

// Base-128 encoding with the lowest seven bits first. The top bit of a byte says that more bytes
// follow. For 300 the loop runs once and writes 0xAC, and the rest, 2, goes out as the last byte:
// 0xAC 0x02. A zero skips the loop and still gives one 0x00 byte.
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast drops everything above the low eight bits, and those bits stay in v for the next
    // round. For 300 (0x12C), v | 0x80 is 0x1AC, which is cut to 0xAC.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The field number is widened before the shift so that its high bits survive. From field 16 on the
// tag takes two bytes, because 16 << 3 is 128 and no longer fits in seven bits.
void PutTag(Bytes& out, uint32_t field, uint32_t wire_type) {
  PutVarint(out, (uint64_t{field} << 3) | wire_type);
}

// The length goes before the content, so a nested body must be complete before it is passed in.
// That is why the tests build messages from the inside out. An empty body gives the tag and a 0x00
// length. body must be a different vector from out, since a vector cannot insert a range of
// itself.
void PutLenField(Bytes& out, uint32_t field, const Bytes& body) {
  PutTag(out, field, kLen);
  PutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Strings and bytes have the same encoding, so this serves bytes fields too. The copy goes by
// iterators and not by a terminator, so zero bytes inside s are kept.
void PutStringField(Bytes& out, uint32_t field, const std::string& s) {
  PutLenField(out, field, Bytes(s.begin(), s.end()));
}

// Used for bools and enums as well as integers. A zero is written as tag plus 0x00 and not
// skipped, which matters for fields that were explicitly set to 0.
void PutVarintField(Bytes& out, uint32_t field, uint64_t v) {
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

// EXPECT_TRUE is used because the ASSERT macros return without a value and cannot stand in a
// function that returns Bytes. After a failure the caller carries on with whatever the string
// holds.
Bytes Serialize(const google::protobuf::MessageLite& msg) {
  std::string s;
  EXPECT_TRUE(msg.SerializeToString(&s));
  return Bytes(s.begin(), s.end());
}

// The way back from Serialize: ParseFromString takes a std::string, and the iterator range keeps
// zero bytes and bytes above 0x7F.
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

// The service's number for one field of a record, by the field's schema name.
struct FieldNumber {
  // Must be spelled as in the schema, capitals included ("fileSHA256"), because it is looked up in
  // the descriptor; the generated accessors use lower case instead. EnumCase uses the same struct
  // for the name and number of an enum value.
  const char* name;
  uint32_t number;
};

// One message type and the fields to check in it. The list may be partial, since fields left out
// are simply not set. prototype is not owned: it points at the generated default instance, which
// serves as the source of the descriptor and of new empty messages.
struct RecordCase {
  const PbMessage* prototype;
  std::vector<FieldNumber> fields;  // in number order, as serialisation writes them
};

// The last value an enum lists: never the default, so it is written out.
const google::protobuf::EnumValueDescriptor* LastValue(const FieldDescriptor* f) {
  // Takes the value declared last, by position, which need not be the one with the highest number.
  // The enum has to declare at least two values for the result to differ from its first one.
  const auto* e = f->enum_type();
  return e->value(e->value_count() - 1);
}

// Field `index` of a case gets a value of its type that no other field of
// the case has (texts carry the field's name, numbers 100 + index), so two
// swapped numbers cannot both read back right. Messages are present and
// empty; a repeated field gets one element.
void AppendValue(Bytes& out, const FieldDescriptor* f, uint32_t number, size_t index) {
  // cpp_type puts string and bytes together under CPPTYPE_STRING. It also does not tell uint64
  // from fixed64 or int32 from sint32, and the varints written here match just the plain kinds. A
  // value changed in this switch must be changed in SetValue and ExpectValue too, or the
  // comparisons fail.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      PutStringField(out, number, std::string(f->name()));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_INT32:
      // index is the position in the case's list, counted from 0. For ImageMessage, fileLength is
      // at index 2 with number 5, so it is written as 0x28 (5 << 3) and 0x66 (102).
      PutVarintField(out, number, 100 + index);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      PutVarintField(out, number, 1);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The cast from int sign-extends, which is also how protobuf puts a negative enum number on
      // the wire.
      PutVarintField(out, number, static_cast<uint64_t>(LastValue(f)->number()));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A present but empty message is its tag and a zero length, for example 0x1A 0x00 for field
      // 3. Presence is thus visible in the bytes although there is no content.
      PutLenField(out, number, {});
      break;
    default:
      // Reached for float and double, which have no case above. The failure is recorded without
      // leaving the function and nothing is appended to out.
      ADD_FAILURE() << f->full_name() << ": no test value for this type";
  }
}

// The reflection twin of AppendValue: it stores in the message the same value that AppendValue
// writes as bytes. The Set calls accept singular fields only, so a repeated field can be listed
// just when it is a repeated message, which is handled below.
void SetValue(PbMessage& m, const FieldDescriptor* f, size_t index) {
  const auto* r = m.GetReflection();
  const std::string text(f->name());
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&m, f, text);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&m, f, 100 + index);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&m, f, static_cast<uint32_t>(100 + index));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(&m, f, static_cast<int64_t>(100 + index));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(&m, f, static_cast<int32_t>(100 + index));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(&m, f, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnum(&m, f, LastValue(f));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Reflection has separate calls for the two kinds of field: AddMessage appends an element,
      // MutableMessage creates the singular one. The call alone makes the field present, so the
      // returned pointer is dropped.
      f->is_repeated() ? (void)r->AddMessage(&m, f) : (void)r->MutableMessage(&m, f);
      break;
    default:
      ADD_FAILURE() << f->full_name() << ": no test value for this type";
  }
}

// Works out the expected value again from the field and its index, so index must be the one that
// was given to AppendValue. A failed ASSERT leaves just this function, and the caller goes on to
// the next field.
void ExpectValue(const PbMessage& m, const FieldDescriptor* f, size_t index) {
  const auto* r = m.GetReflection();
  // This check has to come before HasField, which reflection allows for singular fields only.
  if (f->is_repeated()) {  // only repeated messages are listed
    EXPECT_EQ(r->FieldSize(m, f), 1);
    return;
  }
  // Presence is tested first because the getters return the default for an absent field, which
  // would make the failure harder to read.
  ASSERT_TRUE(r->HasField(m, f));
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      EXPECT_EQ(r->GetString(m, f), f->name());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      EXPECT_EQ(r->GetUInt64(m, f), 100 + index);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      EXPECT_EQ(r->GetUInt32(m, f), 100 + index);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      EXPECT_EQ(r->GetInt64(m, f), static_cast<int64_t>(100 + index));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      EXPECT_EQ(r->GetInt32(m, f), static_cast<int32_t>(100 + index));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      EXPECT_TRUE(r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Compares descriptor pointers. That is enough because both come from the same enum
      // descriptor, which holds one object for each declared value.
      EXPECT_EQ(r->GetEnum(m, f), LastValue(f));
      break;
    default:
      break;  // a present message is all there is to see
  }
}

// Hand-written bytes with every field of the case parse into the fields of
// those names (nothing is left over as an unknown field), and setting those
// fields serialises to the same bytes.
void ExpectFieldNumbers(const RecordCase& c) {
  // The check runs in two directions from one table. The loop builds the expected bytes and a
  // message side by side; then the message is serialised against the bytes, and the bytes are
  // parsed into a second message.
  const auto* d = c.prototype->GetDescriptor();
  SCOPED_TRACE(d->full_name());
  std::vector<const FieldDescriptor*> fields;
  Bytes want;
  // New() makes an empty message of the prototype's concrete type on the heap and hands ownership
  // to the caller.
  std::unique_ptr<PbMessage> built(c.prototype->New());
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const FieldDescriptor* f = d->FindFieldByName(c.fields[i].name);
    // An unknown name ends the check of this record only, because ASSERT returns from this
    // function. It also keeps a null descriptor away from the calls below.
    ASSERT_NE(f, nullptr) << c.fields[i].name;
    fields.push_back(f);
    // The number comes from the table, while the descriptor was found by name. If the schema gives
    // the name another number, this line and SetValue disagree and the comparison below fails.
    AppendValue(want, f, c.fields[i].number, i);
    SetValue(*built, f, i);
  }
  // SetValue may be called in any order, but want is compared byte for byte, so a case listed out
  // of number order fails even when each number is right.
  EXPECT_EQ(Serialize(*built), want);

  // A fresh message, so that a value found in it can have come only from the parsed bytes.
  std::unique_ptr<PbMessage> parsed(c.prototype->New());
  ASSERT_TRUE(parsed->ParseFromString(AsString(want)));
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(c.fields[i].name);
    ExpectValue(*parsed, fields[i], i);
  }
  // A number the schema does not know, or one whose field has another wire type, is not a parse
  // error. The parser keeps such data as an unknown field, and this count exposes it.
  EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
}

// The service's numbers for the values of one enum field.
struct EnumCase {
  // The message that carries the enum field. The values may be listed in any order, since each one
  // is written and parsed on its own.
  const PbMessage* prototype;
  const char* field;
  std::vector<FieldNumber> values;
};

// Each value written out by hand reads back as the value of that name, and
// setting it serialises to the same bytes.
void ExpectEnumValues(const EnumCase& c) {
  const auto* d = c.prototype->GetDescriptor();
  const FieldDescriptor* f = d->FindFieldByName(c.field);
  ASSERT_NE(f, nullptr) << d->full_name() << "." << c.field;
  // The enum calls of reflection below are valid for enum fields only, so a wrong field name in
  // the table has to stop here.
  ASSERT_EQ(f->cpp_type(), FieldDescriptor::CPPTYPE_ENUM);
  for (const FieldNumber& v : c.values) {
    SCOPED_TRACE(std::string(d->full_name()) + "." + c.field + " " + v.name);
    Bytes want;
    // The field number is taken from the schema here because this check is about the value's
    // number. The numbers of these enum fields are checked through ExpectFieldNumbers.
    PutVarintField(want, static_cast<uint32_t>(f->number()), v.number);
    std::unique_ptr<PbMessage> parsed(c.prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(AsString(want)));
    const auto* r = parsed->GetReflection();
    // Several tables include the value 0, and the field must count as present for that one too.
    // This holds because the fields track presence explicitly and do not treat 0 as unset.
    ASSERT_TRUE(r->HasField(*parsed, f));
    EXPECT_EQ(r->GetEnum(*parsed, f)->name(), v.name);

    // The opposite direction: from the name to the number the schema gives it. A failed ASSERT in
    // this loop also skips the values that come after it in the table.
    const auto* value = f->enum_type()->FindValueByName(v.name);
    ASSERT_NE(value, nullptr);
    std::unique_ptr<PbMessage> built(c.prototype->New());
    built->GetReflection()->SetEnum(built.get(), f, value);
    EXPECT_EQ(Serialize(*built), want);
  }
}

TEST(MessageWireTest, ConversationIsFieldOne) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("hi");
  // 0x0A is field 1, length-delimited (1 << 3 | 2), and 0x02 is the number of text bytes.
  EXPECT_EQ(Serialize(msg), (Bytes{0x0A, 0x02, 'h', 'i'}));
}

TEST(MessageWireTest, ExtendedTextIsFieldSixWithTextOne) {
  WAWebProtobufsE2E::Message msg;
  msg.mutable_extendedtextmessage()->set_text("yo");
  // 0x32 is 6 << 3 | 2. The length 0x04 covers the whole inner message: its own tag, its own
  // length and the two letters.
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
  // The wrapped message is of the same type as the outer one, so its conversation is field 1
  // again: 0x0A, length 1, 'a'.
  PutLenField(inner, 2, Bytes{0x0A, 0x01, 'a'});
  PutStringField(inner, 3, "p");
  Bytes want;
  PutLenField(want, 31, inner);
  // 0x1A is 3 << 3 | 2, the messageSecret inside the context. The context belongs to the outer
  // message and is not part of the device-sent body.
  PutLenField(want, 35, Bytes{0x1A, 0x01, 'k'});
  // Field 31 needs a two-byte tag: 31 << 3 | 2 = 250.
  ASSERT_EQ(want[0], 0xFA);
  // The low seven bits of 250 are 0x7A, sent as 0xFA with the continuation bit, and 250 >> 7
  // leaves 1. This pins the tag helper to known bytes before its output is used as the
  // expectation.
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
  // The chained mutable calls create each level on the way. The protocol message gets no type
  // here, so its expected body holds field 17 and nothing else.
  auto* resp = msg.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid("s");
  resp->add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes("w");

  Bytes want;
  PutLenField(want, 2, Bytes{0x0A, 0x01, 'g', 0x12, 0x01, 'd'});
  Bytes result;
  // The innermost level comes first: the result's field 4 is the resend response, whose field 1
  // carries the bytes "w".
  PutLenField(result, 4, Bytes{0x0A, 0x01, 'w'});
  Bytes response;
  // 4 is the number of PLACEHOLDER_MESSAGE_RESEND, which the enum test below checks by name.
  PutVarintField(response, 1, 4);
  PutStringField(response, 2, "s");
  PutLenField(response, 3, result);
  Bytes protocol;
  PutLenField(protocol, 17, response);
  // Appended after field 2, because serialisation writes the fields in number order whatever order
  // they were set in.
  PutLenField(want, 12, protocol);

  EXPECT_EQ(Serialize(msg), want);
}

// Each wrapper is a FutureProofMessage whose field 1 holds the inner message.
TEST(MessageWireTest, WrappersUseTheirFieldNumbers) {
  using M = WAWebProtobufsE2E::Message;
  // The accessors are held as pointers to member functions, so one loop can run the same check on
  // each wrapper. Both pointers of a row must belong to the field named in it; name itself only
  // labels failures.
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
    // Read from the inside: 0x0A 0x01 'x' is a message with a conversation, and 0x0A 0x03 wraps
    // those three bytes as field 1 of the FutureProofMessage. The outer tag takes two bytes for
    // these numbers; field 37 gives 298, written as 0xAA 0x02.
    PutLenField(want, c.field, Bytes{0x0A, 0x03, 0x0A, 0x01, 'x'});
    EXPECT_EQ(Serialize(msg), want);

    M parsed;
    ASSERT_TRUE(parsed.ParseFromString(AsString(want)));
    // An absent wrapper would read as the default instance with an empty conversation, so finding
    // "x" also shows that the wrapper was present.
    EXPECT_EQ((parsed.*c.wrapper)().message().conversation(), "x");
  }
}

TEST(HandshakeWireTest, ClientHelloAndFinishFields) {
  // The 32 bytes make the inner body 34 bytes long with tag and length, and that is the length
  // written for the outer field 2.
  const std::string key(32, '\x07');
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(key);
  Bytes hello_body;
  PutStringField(hello_body, 1, key);
  Bytes want_hello;
  PutLenField(want_hello, 2, hello_body);
  EXPECT_EQ(Serialize(hello), want_hello);

  WAWebProtobufsWa6::HandshakeMessage finish;
  // The accessor ends in an underscore because static is a C++ keyword; the generator adds it. The
  // second mutable_clientfinish() call returns the same submessage, so both values end up in one
  // field 4.
  finish.mutable_clientfinish()->set_static_("S");
  finish.mutable_clientfinish()->set_payload("P");
  Bytes want_finish;
  PutLenField(want_finish, 4, Bytes{0x0A, 0x01, 'S', 0x12, 0x01, 'P'});
  EXPECT_EQ(Serialize(finish), want_finish);
}

TEST(HandshakeWireTest, ServerHelloParsesFromFieldThree) {
  Bytes server;
  // The numbering differs from the client finish: there static is 1 and payload 2, while here the
  // ephemeral value comes first and moves them to 2 and 3.
  PutStringField(server, 1, "e");
  PutStringField(server, 2, "s");
  PutStringField(server, 3, "p");
  Bytes wire;
  PutLenField(wire, 3, server);
  WAWebProtobufsWa6::HandshakeMessage msg;
  ASSERT_TRUE(msg.ParseFromString(AsString(wire)));
  // Needed before the reads below, since the getter of an absent submessage returns an empty
  // default instance and does not fail.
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
  // WEB_BROWSER is 0, and because it was set explicitly it is still written. This is where the
  // 0x20 0x00 below comes from.
  payload.mutable_webinfo()->set_websubplatform(CP::WebInfo::WEB_BROWSER);
  payload.set_connecttype(CP::WIFI_UNKNOWN);
  payload.set_connectreason(CP::USER_ACTIVATED);
  payload.set_device(3);
  payload.set_pull(true);

  Bytes want;
  // The value 300 takes two varint bytes, 0xAC 0x02. The fields that follow must stay in ascending
  // number order to match the serialiser.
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
  // A string literal is read up to its first zero byte, so a one-byte value can be given this way
  // only when it is not zero.
  reg->set_ekeytype("\x05");
  reg->set_eident("I");
  reg->set_eskeyid("K");
  reg->set_eskeyval("V");
  reg->set_eskeysig("G");
  reg->set_buildhash("H");
  reg->set_deviceprops("D");

  // Each field has a different one-byte value, so two swapped numbers would change the bytes.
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

  // The lengths add up from here: primary takes 2 bytes, secondary and tertiary 3 each, which
  // makes 8. With its own tag and length this gives a user agent of 10 bytes (0x0A).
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
  // The literal above has already confirmed want without the Put helpers, so a mistake in a helper
  // cannot hide in this comparison.
  EXPECT_EQ(Serialize(payload), want);
}

TEST(SchemaWireTest, RecordFieldsCarryTheServiceNumbers) {
  namespace e2e = WAWebProtobufsE2E;
  namespace hs = WAWebProtobufsHistorySync;
  namespace sa = WASyncAction;
  namespace ss = WAServerSync;
  // To cover another field, add its schema name and number at the right place in number order. Its
  // type must be one that AppendValue handles, and a repeated field must hold messages.
  const RecordCase cases[] = {
      // Content kinds of a message (wrappers and protocol parts have their
      // own tests above).
      {&e2e::Message::default_instance(),
       {{"imageMessage", 3},         {"contactMessage", 4},
        {"documentMessage", 7},      {"audioMessage", 8},
        {"videoMessage", 9},         {"contactsArrayMessage", 13},
        {"templateMessage", 25},     {"stickerMessage", 26},
        {"productMessage", 30},      {"listMessage", 36},
        {"orderMessage", 38},        {"listResponseMessage", 39},
        {"buttonsMessage", 42},      {"buttonsResponseMessage", 43},
        {"reactionMessage", 46},     {"interactiveResponseMessage", 48},
        {"pollCreationMessage", 49}, {"pollUpdateMessage", 50},
        {"keepInChatMessage", 51},   {"encReactionMessage", 56},
        {"botInvokeMessage", 67}}},
      // Media records: each numbers the download fields its own way.
      {&e2e::ImageMessage::default_instance(),
       {{"URL", 1},
        {"fileSHA256", 4},
        {"fileLength", 5},
        {"mediaKey", 8},
        {"fileEncSHA256", 9},
        {"directPath", 11}}},
      {&e2e::StickerMessage::default_instance(),
       {{"URL", 1},
        {"fileSHA256", 2},
        {"fileEncSHA256", 3},
        {"mediaKey", 4},
        {"directPath", 8},
        {"fileLength", 9}}},
      {&e2e::DocumentMessage::default_instance(),
       {{"URL", 1},
        {"fileSHA256", 4},
        {"fileLength", 5},
        {"mediaKey", 7},
        {"fileEncSHA256", 9},
        {"directPath", 10}}},
      {&e2e::AudioMessage::default_instance(),
       {{"URL", 1},
        {"fileSHA256", 3},
        {"fileLength", 4},
        {"PTT", 6},
        {"mediaKey", 7},
        {"fileEncSHA256", 8},
        {"directPath", 9}}},
      {&e2e::VideoMessage::default_instance(),
       {{"URL", 1},
        {"fileSHA256", 3},
        {"fileLength", 4},
        {"mediaKey", 6},
        {"gifPlayback", 8},
        {"fileEncSHA256", 11},
        {"directPath", 13}}},
      {&e2e::HistorySyncNotification::default_instance(),
       {{"fileSHA256", 1},
        {"fileLength", 2},
        {"mediaKey", 3},
        {"fileEncSHA256", 4},
        {"directPath", 5},
        {"syncType", 6},
        {"chunkOrder", 7}}},
      {&e2e::ExtendedTextMessage::default_instance(), {{"text", 1}, {"title", 6}}},
      {&e2e::ReactionMessage::default_instance(), {{"text", 2}}},
      {&e2e::ListMessage::default_instance(), {{"listType", 4}}},
      {&e2e::KeepInChatMessage::default_instance(), {{"key", 1}, {"keepType", 2}}},
      {&e2e::MessageContextInfo::default_instance(),
       {{"messageSecret", 3}, {"botMessageSecret", 6}, {"botMetadata", 7}}},
      {&e2e::BotMetadata::default_instance(), {{"personaID", 2}}},
      {&e2e::ProtocolMessage::default_instance(),
       {{"key", 1},
        {"type", 2},
        {"historySyncNotification", 6},
        {"appStateSyncKeyShare", 7},
        {"appStateSyncKeyRequest", 8},
        {"editedMessage", 14},
        {"peerDataOperationRequestMessage", 16},
        {"peerDataOperationRequestResponseMessage", 17}}},
      {&e2e::AppStateSyncKeyRequest::default_instance(), {{"keyIDs", 1}}},
      {&e2e::PeerDataOperationRequestMessage::default_instance(),
       {{"peerDataOperationRequestType", 1}, {"placeholderMessageResendRequest", 5}}},
      {&e2e::PeerDataOperationRequestMessage::PlaceholderMessageResendRequest::default_instance(),
       {{"messageKey", 1}}},
      // Companion registration.
      {&WACompanionReg::DeviceProps::default_instance(),
       {{"os", 1},
        {"version", 2},
        {"platformType", 3},
        {"requireFullSync", 4},
        {"historySyncConfig", 5}}},
      {&WACompanionReg::DeviceProps::AppVersion::default_instance(),
       {{"primary", 1}, {"secondary", 2}, {"tertiary", 3}}},
      // History sync and the stored form of a message.
      {&hs::HistorySync::default_instance(),
       {{"syncType", 1}, {"conversations", 2}, {"chunkOrder", 5}, {"pushnames", 7}}},
      {&hs::Pushname::default_instance(), {{"ID", 1}, {"pushname", 2}}},
      {&hs::Conversation::default_instance(),
       {{"ID", 1},
        {"messages", 2},
        {"tcToken", 21},
        {"tcTokenTimestamp", 22},
        {"tcTokenSenderTimestamp", 28}}},
      {&WAWebProtobufsWeb::WebMessageInfo::default_instance(),
       {{"key", 1},
        {"message", 2},
        {"messageTimestamp", 3},
        {"participant", 5},
        {"pushName", 19},
        {"messageSecret", 49},
        {"commentMetadata", 59}}},
      // App state.
      {&ss::SyncdPatch::default_instance(),
       {{"version", 1},
        {"mutations", 2},
        {"externalMutations", 3},
        {"snapshotMAC", 4},
        {"patchMAC", 5},
        {"keyID", 6}}},
      {&ss::SyncdRecord::default_instance(), {{"index", 1}, {"value", 2}, {"keyID", 3}}},
      {&sa::SyncActionData::default_instance(),
       {{"index", 1}, {"value", 2}, {"padding", 3}, {"version", 4}}},
      {&sa::SyncActionValue::default_instance(),
       {{"timestamp", 1},
        {"starAction", 2},
        {"contactAction", 3},
        {"muteAction", 4},
        {"pinAction", 5},
        {"pushNameSetting", 7},
        {"labelEditAction", 14},
        {"labelAssociationAction", 15},
        {"archiveChatAction", 17},
        {"deleteMessageForMeAction", 18},
        {"markChatAsReadAction", 20},
        {"clearChatAction", 21},
        {"deleteChatAction", 22},
        {"unarchiveChatsSetting", 23},
        {"userStatusMuteAction", 29}}},
      {&sa::PinAction::default_instance(), {{"pinned", 1}}},
      {&sa::ArchiveChatAction::default_instance(), {{"archived", 1}}},
      {&sa::ContactAction::default_instance(), {{"fullName", 1}, {"firstName", 2}}},
      {&sa::MuteAction::default_instance(), {{"muted", 1}, {"muteEndTimestamp", 2}}},
      {&sa::PushNameSetting::default_instance(), {{"name", 1}}},
      {&ss::SyncdSnapshot::default_instance(),
       {{"version", 1}, {"records", 2}, {"mac", 3}, {"keyID", 4}}},
      {&ss::SyncdMutation::default_instance(), {{"operation", 1}, {"record", 2}}},
      {&ss::SyncdMutations::default_instance(), {{"mutations", 1}}},
      {&ss::SyncdVersion::default_instance(), {{"version", 1}}},
      {&ss::KeyId::default_instance(), {{"ID", 1}}},
      {&ss::SyncdIndex::default_instance(), {{"blob", 1}}},
      {&ss::SyncdValue::default_instance(), {{"blob", 1}}},
      {&ss::ExternalBlobReference::default_instance(),
       {{"mediaKey", 1},
        {"directPath", 2},
        {"handle", 3},
        {"fileSizeBytes", 4},
        {"fileSHA256", 5},
        {"fileEncSHA256", 6}}},
  };
  // A fatal failure in one record returns from ExpectFieldNumbers only, so the remaining records
  // are still checked.
  for (const RecordCase& c : cases) ExpectFieldNumbers(c);
}

// An app-state patch and the action data inside one of its values, written
// byte by byte as the service and the phone send them.
TEST(SchemaWireTest, AppStatePatchAndActionDataFromHandWrittenBytes) {
  // Built from the inside out: the record goes into the mutation and the mutation into the patch.
  // In each wrapped part 0x0A is field 1, length-delimited, followed by the byte count of the blob
  // or ID.
  Bytes record;
  PutLenField(record, 1, {0x0A, 0x02, 0xAA, 0xBB});  // index { blob }
  PutLenField(record, 2, {0x0A, 0x01, 0xCC});        // value { blob }
  PutLenField(record, 3, {0x0A, 0x01, 0x4B});        // keyID { ID "K" }
  Bytes mutation;
  PutVarintField(mutation, 1, 1);  // REMOVE
  PutLenField(mutation, 2, record);
  Bytes patch;
  // 0x08 is field 1 as a varint. The version is a message of its own and not a plain number, so
  // the 7 sits one level down.
  PutLenField(patch, 1, {0x08, 0x07});  // version { version 7 }
  PutLenField(patch, 2, mutation);
  PutLenField(patch, 4, {0x01, 0x02});  // snapshotMAC
  PutLenField(patch, 5, {0x03});        // patchMAC
  PutLenField(patch, 6, {0x0A, 0x01, 0x4B});
  EXPECT_EQ(patch[0], 0x0A);  // field 1, length-delimited
  WAServerSync::SyncdPatch p;
  ASSERT_TRUE(p.ParseFromString(AsString(patch)));
  EXPECT_EQ(p.version().version(), 7u);
  // A fatal check, because mutations(0) below requires that the element exists.
  ASSERT_EQ(p.mutations_size(), 1);
  EXPECT_EQ(p.mutations(0).operation(), WAServerSync::SyncdMutation::REMOVE);
  EXPECT_EQ(p.mutations(0).record().index().blob(), "\xAA\xBB");
  EXPECT_EQ(p.mutations(0).record().value().blob(), "\xCC");
  EXPECT_EQ(p.mutations(0).record().keyid().id(), "K");
  EXPECT_EQ(p.snapshotmac(), "\x01\x02");
  EXPECT_EQ(p.patchmac(), "\x03");
  EXPECT_EQ(p.keyid().id(), "K");
  // The bytes can be compared here because each level of the patch was written in field number
  // order.
  EXPECT_EQ(Serialize(p), patch);

  Bytes mute;
  PutVarintField(mute, 1, 1);              // muted
  // The value does not fit in 32 bits, so this line and the timestamp below also show that these
  // fields keep 64 bits.
  PutVarintField(mute, 2, 1700000000000);  // muteEndTimestamp
  Bytes value;
  PutVarintField(value, 1, 1690000000000);  // timestamp
  PutLenField(value, 4, mute);              // muteAction
  Bytes contact;
  PutStringField(contact, 1, "Ani Rahma");  // fullName
  PutStringField(contact, 2, "Ani");        // firstName
  // Appended after field 4 although its number is lower. A parser accepts fields in any order, but
  // a serialiser would write 3 before 4, so d is checked field by field and not against the bytes.
  PutLenField(value, 3, contact);           // contactAction
  Bytes push;
  PutStringField(push, 1, "Toko");
  PutLenField(value, 7, push);  // pushNameSetting
  Bytes data;
  PutStringField(data, 1, R"(["mute","1@s.whatsapp.net"])");
  PutLenField(data, 2, value);
  // Field 3, the padding, is left out; the parse succeeds without it.
  PutVarintField(data, 4, 2);
  WASyncAction::SyncActionData d;
  ASSERT_TRUE(d.ParseFromString(AsString(data)));
  EXPECT_EQ(d.index(), R"(["mute","1@s.whatsapp.net"])");
  EXPECT_EQ(d.version(), 2);
  EXPECT_EQ(d.value().timestamp(), 1690000000000);
  EXPECT_TRUE(d.value().muteaction().muted());
  EXPECT_EQ(d.value().muteaction().muteendtimestamp(), 1700000000000);
  EXPECT_EQ(d.value().contactaction().fullname(), "Ani Rahma");
  EXPECT_EQ(d.value().contactaction().firstname(), "Ani");
  EXPECT_EQ(d.value().pushnamesetting().name(), "Toko");
}

TEST(SchemaWireTest, EnumValuesCarryTheServiceNumbers) {
  namespace e2e = WAWebProtobufsE2E;
  // The numbers have gaps, as in the protocol message type, where 0 is followed by 3. Just the
  // listed values are checked, so an enum may declare more.
  const EnumCase cases[] = {
      {&e2e::ProtocolMessage::default_instance(),
       "type",
       {{"REVOKE", 0},
        {"EPHEMERAL_SETTING", 3},
        {"EPHEMERAL_SYNC_RESPONSE", 4},
        {"HISTORY_SYNC_NOTIFICATION", 5},
        {"APP_STATE_SYNC_KEY_SHARE", 6},
        {"APP_STATE_SYNC_KEY_REQUEST", 7},
        {"MSG_FANOUT_BACKFILL_REQUEST", 8},
        {"INITIAL_SECURITY_NOTIFICATION_SETTING_SYNC", 9},
        {"APP_STATE_FATAL_EXCEPTION_NOTIFICATION", 10},
        {"SHARE_PHONE_NUMBER", 11},
        {"MESSAGE_EDIT", 14},
        {"PEER_DATA_OPERATION_REQUEST_MESSAGE", 16},
        {"PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE", 17},
        {"REQUEST_WELCOME_MESSAGE", 18},
        {"BOT_FEEDBACK_MESSAGE", 19},
        {"MEDIA_NOTIFY_MESSAGE", 20}}},
      {&e2e::PeerDataOperationRequestMessage::default_instance(),
       "peerDataOperationRequestType",
       {{"UPLOAD_STICKER", 0},
        {"SEND_RECENT_STICKER_BOOTSTRAP", 1},
        {"GENERATE_LINK_PREVIEW", 2},
        {"HISTORY_SYNC_ON_DEMAND", 3},
        {"PLACEHOLDER_MESSAGE_RESEND", 4}}},
      {&e2e::ListMessage::default_instance(),
       "listType",
       {{"UNKNOWN", 0}, {"SINGLE_SELECT", 1}, {"PRODUCT_LIST", 2}}},
      {&e2e::KeepInChatMessage::default_instance(),
       "keepType",
       {{"UNKNOWN", 0}, {"KEEP_FOR_ALL", 1}, {"UNDO_KEEP_FOR_ALL", 2}}},
      {&WAWebProtobufsHistorySync::HistorySync::default_instance(),
       "syncType",
       {{"INITIAL_BOOTSTRAP", 0},
        {"INITIAL_STATUS_V3", 1},
        {"FULL", 2},
        {"RECENT", 3},
        {"PUSH_NAME", 4},
        {"NON_BLOCKING_DATA", 5},
        {"ON_DEMAND", 6}}},
      {&WAServerSync::SyncdMutation::default_instance(), "operation", {{"SET", 0}, {"REMOVE", 1}}},
  };
  // As with the records, a fatal failure ends the check of one enum, and the loop goes on to the
  // next.
  for (const EnumCase& c : cases) ExpectEnumValues(c);
}

// The registration's device properties as the service reads them: with the
// default version 0.1.0, every part present (a 0 is written too).
TEST(SchemaWireTest, DevicePropsVersionAsTheServiceReadsIt) {
  WACompanionReg::DeviceProps props;
  props.set_os("gw");
  auto* version = props.mutable_version();
  // Setting 0 marks the field as present, which puts 0x08 0x00 on the wire. Without this call the
  // version would be 4 bytes long and not 6.
  version->set_primary(0);
  version->set_secondary(1);
  version->set_tertiary(0);
  // os (1) "gw", version (2) > primary 0, secondary 1, tertiary 0
  const Bytes want{0x0A, 0x02, 'g', 'w', 0x12, 0x06, 0x08, 0x00, 0x10, 0x01, 0x18, 0x00};
  EXPECT_EQ(Serialize(props), want);

  WACompanionReg::DeviceProps parsed;
  ASSERT_TRUE(parsed.ParseFromString(AsString(want)));
  // The value alone could not show this: primary() returns 0 both for a written zero and for an
  // absent field.
  ASSERT_TRUE(parsed.version().has_primary());
  EXPECT_EQ(parsed.version().secondary(), 1u);
  EXPECT_TRUE(parsed.version().has_tertiary());
}

// The request the client sends its own phone for a message it could not
// decrypt, nested as the phone reads it.
TEST(SchemaWireTest, PlaceholderResendRequestNesting) {
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  // The request field is repeated, so add_ creates one element and the chain continues into its
  // message key.
  auto* key = req->add_placeholdermessageresendrequest()->mutable_messagekey();
  key->set_remotejid("c");
  // An explicit false is written as well and appears below as field 2 with the value 0. Dropping
  // the call would shorten the key by two bytes.
  key->set_fromme(false);
  key->set_id("I");

  Bytes message_key;
  PutStringField(message_key, 1, "c");
  PutVarintField(message_key, 2, 0);
  PutStringField(message_key, 3, "I");
  Bytes resend;
  PutLenField(resend, 1, message_key);
  Bytes request;
  // 4 is PLACEHOLDER_MESSAGE_RESEND again, placed before the resend entry because field 1 precedes
  // field 5.
  PutVarintField(request, 1, 4);
  PutLenField(request, 5, resend);
  Bytes protocol;
  // The two 16s are unrelated: here it is the value of the type enum in field 2, and in the next
  // line it is the number of the field that holds the request.
  PutVarintField(protocol, 2, 16);
  PutLenField(protocol, 16, request);
  Bytes want;
  PutLenField(want, 12, protocol);
  EXPECT_EQ(Serialize(msg), want);
}

}  // namespace
