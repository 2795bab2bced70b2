// Version-3 payloads: the decoding cases of the message-transport framing,
// and what the client makes of a decoded payload.
#include "client/receive/armadillo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "client/client_impl.h"
#include "proto/WAArmadilloApplication.pb.h"
#include "proto/WAConsumerApplication.pb.h"
#include "proto/WAMsgApplication.pb.h"
#include "proto/WAMsgTransport.pb.h"
#include "store/memory_store.h"
#include "store/signal_session.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"

namespace {

using Bytes = std::vector<uint8_t>;
using App = WAMsgApplication::MessageApplication;

// Takes version-3 payloads apart layer by layer and then checks what a client does with the
// result. A transport carries an application, which carries a sub-protocol message, and each
// wrapped layer travels as bytes with a version number beside it. The builders produce such bytes,
// valid or deliberately broken, for a table of decoding cases. The later tests pass plaintext
// straight to handleDecryptedArmadillo on a client with an in-memory store, and collect the
// resulting events in a list guarded by a mutex.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A transport whose application payload is app at the given version.
Bytes Transport(const App& app, int32_t version = 2) {
  WAMsgTransport::MessageTransport t;
  auto* sub = t.mutable_payload()->mutable_applicationpayload();
  // The application is embedded as serialized bytes, so the transport still parses when the
  // application inside is of the wrong version or broken. Version 2 is the one the decoder accepts
  // at this level.
  sub->set_payload(app.SerializeAsString());
  sub->set_version(version);
  return ToBytes(t.SerializeAsString());
}

// An application whose sub-protocol payload sets one member.
App WithSubProtocol(WACommon::SubProtocol* (App::SubProtocolPayload::*member)(),
                    const std::string& payload, int32_t version) {
  App app;
  // The member pointer picks the sub-protocol kind, and calling the mutable accessor selects it
  // even if the payload is empty. The payload is stored unparsed, so a case can pass bytes that
  // are invalid for that kind.
  WACommon::SubProtocol* sub = (app.mutable_payload()->mutable_subprotocol()->*member)();
  sub->set_payload(payload);
  sub->set_version(version);
  return app;
}

// Raw wire encoding, to pin the field numbers the decoder relies on.
void PutTag(Bytes& out, uint32_t field, uint8_t wire) {
  // A tag is the field number shifted left by three, plus the wire type: field 1 with type 2 gives
  // 0x0a, field 2 with type 0 gives 0x10. One byte holds field numbers up to 15; the cast would
  // cut off larger ones.
  out.push_back(static_cast<uint8_t>(field << 3 | wire));
}
Bytes Len(uint32_t field, const Bytes& body) {
  Bytes out;
  PutTag(out, field, 2);
  // The length is written as a single byte, so the body must stay below 128 bytes; from there on
  // the wire format needs a second length byte.
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Varint(uint32_t field, uint8_t v) {
  Bytes out;
  PutTag(out, field, 0);
  // The value must be below 128 for the same reason: a set high bit would announce another byte.
  out.push_back(v);
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum class Kind { kNone, kConsumer, kArmadillo, kMultiDevice, kUnsupported };

// Flattens the message variant into one value the table can compare. Whatever matches no earlier
// branch counts as unsupported, so a newly added alternative would end up there until it gets its
// own branch.
Kind KindOf(const events::FBMessage& m) {
  if (std::holds_alternative<std::monostate>(m.Message)) return Kind::kNone;
  if (m.GetConsumerApplication()) return Kind::kConsumer;
  if (m.GetArmadillo()) return Kind::kArmadillo;
  if (std::holds_alternative<events::FBMultiDeviceMessage>(m.Message)) return Kind::kMultiDevice;
  return Kind::kUnsupported;
}

TEST(DecodeArmadilloTest, Cases) {
  using SP = App::SubProtocolPayload;
  App signal;
  // Calling the accessor is enough to select this content, although nothing is filled in. That is
  // what separates these cases from a plain App{}, which has no content chosen at all.
  signal.mutable_payload()->mutable_signal();
  App app_data;
  app_data.mutable_payload()->mutable_applicationdata();
  App core;
  core.mutable_payload()->mutable_corecontent();
  App no_kind;
  // Here the sub-protocol is present but no kind inside it is selected, which has its own error
  // text.
  no_kind.mutable_payload()->mutable_subprotocol();
  // A consumer message with content this client does not read (field 1).
  const std::string consumer_body = "\x0a\x02hi";

  WAMsgTransport::MessageTransport skdm_only;
  skdm_only.mutable_protocol()
      ->mutable_ancillary()
      ->mutable_skdm()
      ->set_axolotlsenderkeydistributionmessage("k");

  // transport{1 payload{1 applicationPayload{1 app, 2 version 2}}} with
  // app{1 payload{4 subProtocol{7 armadillo{1 "", 2 version 1}}}}.
  const Bytes raw_app = Len(1, Len(4, Len(7, Cat(Len(1, {}), Varint(2, 1)))));
  // Worked from the inside, raw_app is the ten bytes 0a 08 22 06 3a 04 0a 00 10 01. Wrapping it
  // with its version and two more layers gives 18 bytes, well within the one-byte lengths of Len.
  const Bytes raw_armadillo = Len(1, Len(1, Cat(Len(1, raw_app), Varint(2, 2))));

  struct Case {
    const char* name;
    Bytes plaintext;
    const char* error;  // empty: decodes
    Kind kind;
    // True once the application itself has parsed, even if a later step fails: a consumer message
    // of version 2 gives an error but still leaves Application set.
    bool has_application;
    std::string unsupported;
  };
  // The cases go from the outer layer inwards. The bytes 0x0a, 0x00 are a payload field of length
  // zero: it is present, but its unset version reads as 0 and is refused. The business case has
  // version 7 and still decodes, so kinds reported as unsupported are not held to version 1.
  const Case cases[] = {
      {"not a transport",
       {0xff, 0xff},
       "failed to unmarshal transport: proto: cannot parse invalid wire-format data",
       Kind::kNone,
       false,
       ""},
      {"transport without payload", ToBytes(skdm_only.SerializeAsString()), "", Kind::kNone, false,
       ""},
      {"application of version 3", Transport(signal, 3),
       "failed to unmarshal application: unsupported subprotocol version 3 in "
       "*WAMsgApplication.MessageApplication (expected 2)",
       Kind::kNone, false, ""},
      {"payload without application", Bytes{0x0a, 0x00},
       "failed to unmarshal application: unsupported subprotocol version 0 in "
       "*WAMsgApplication.MessageApplication (expected 2)",
       Kind::kNone, false, ""},
      {"application not parsing",
       [] {
         // Built by hand because Transport() takes only a well-formed App. The version is the
         // accepted 2, so the failure comes from parsing and not from the version check.
         WAMsgTransport::MessageTransport t;
         t.mutable_payload()->mutable_applicationpayload()->set_payload("\xff\xff");
         t.mutable_payload()->mutable_applicationpayload()->set_version(2);
         return ToBytes(t.SerializeAsString());
       }(),
       "failed to unmarshal application: proto: cannot parse invalid wire-format data", Kind::kNone,
       false, ""},
      {"signal", Transport(signal), "unsupported signal payload", Kind::kNone, true, ""},
      {"application data", Transport(app_data), "unsupported application data payload", Kind::kNone,
       true, ""},
      {"core content", Transport(core), "unsupported core content payload", Kind::kNone, true, ""},
      {"no content", Transport(App{}), "unsupported application payload content type: <nil>",
       Kind::kNone, true, ""},
      {"no sub-protocol kind", Transport(no_kind), "unsupported subprotocol type: <nil>",
       Kind::kNone, true, ""},
      {"consumer", Transport(WithSubProtocol(&SP::mutable_consumermessage, consumer_body, 1)), "",
       Kind::kConsumer, true, ""},
      {"consumer of version 2",
       Transport(WithSubProtocol(&SP::mutable_consumermessage, consumer_body, 2)),
       "unsupported subprotocol version 2 in *WAConsumerApplication.ConsumerApplication (expected "
       "1)",
       Kind::kNone, true, ""},
      {"consumer not parsing", Transport(WithSubProtocol(&SP::mutable_consumermessage, "\xff", 1)),
       "proto: cannot parse invalid wire-format data", Kind::kNone, true, ""},
      {"armadillo (raw wire)", raw_armadillo, "", Kind::kArmadillo, true, ""},
      {"armadillo of version 0", Transport(WithSubProtocol(&SP::mutable_armadillo, "", 0)),
       "unsupported subprotocol version 0 in *WAArmadilloApplication.Armadillo (expected 1)",
       Kind::kNone, true, ""},
      {"multi-device", Transport(WithSubProtocol(&SP::mutable_multidevice, "md", 1)), "",
       Kind::kMultiDevice, true, ""},
      {"multi-device of version 2", Transport(WithSubProtocol(&SP::mutable_multidevice, "md", 2)),
       "unsupported subprotocol version 2 in *WAMultiDevice.MultiDevice (expected 1)", Kind::kNone,
       true, ""},
      {"voip", Transport(WithSubProtocol(&SP::mutable_voip, "v", 1)), "", Kind::kUnsupported, true,
       "voip"},
      {"business", Transport(WithSubProtocol(&SP::mutable_businessmessage, "b", 7)), "",
       Kind::kUnsupported, true, "business"},
      {"payment", Transport(WithSubProtocol(&SP::mutable_paymentmessage, "p", 1)), "",
       Kind::kUnsupported, true, "payment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message for each case keeps fields filled by an earlier one from satisfying the
    // checks below.
    events::FBMessage out;
    util::Error err = client::decodeArmadillo(c.plaintext, out);
    if (*c.error != '\0') {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Message(), c.error);
      // Checked in both directions: version errors must match the sentinel, and other errors must
      // not. The match also has to survive wrapping, as in the cases prefixed with "failed to
      // unmarshal application".
      EXPECT_EQ(err.Is(client::ErrUnsupportedSubprotocolVersion()),
                std::string_view(c.error).find("unsupported subprotocol version") !=
                    std::string_view::npos);
    } else {
      EXPECT_OK(err);
      // The transport is kept even if it has no payload, as in the case that carries just a sender
      // key.
      EXPECT_NE(out.Transport, nullptr);
    }
    EXPECT_EQ(KindOf(out), c.kind);
    EXPECT_EQ(out.Application != nullptr, c.has_application);
    if (c.kind == Kind::kUnsupported) {
      // std::get throws for any other alternative, so this also confirms that KindOf's last branch
      // really met an unsupported message.
      EXPECT_EQ(std::get<events::FBUnsupportedMessage>(out.Message).Kind, c.unsupported);
    }
  }
}

TEST(DecodeArmadilloTest, ContentIsKept) {
  using SP = App::SubProtocolPayload;
  events::FBMessage out;
  ASSERT_OK(client::decodeArmadillo(
      Transport(WithSubProtocol(&SP::mutable_consumermessage, "\x0a\x02hi", 1)), out));
  ASSERT_NE(out.GetConsumerApplication(), nullptr);
  // Fields this client does not read survive for the application.
  EXPECT_EQ(out.GetConsumerApplication()->SerializeAsString(), "\x0a\x02hi");

  events::FBMessage md;
  ASSERT_OK(
      client::decodeArmadillo(Transport(WithSubProtocol(&SP::mutable_multidevice, "md", 1)), md));
  // The multi-device body is passed on as raw bytes. The text "md" is not a valid protobuf
  // message, so a decoder that tried to parse it would fail here.
  EXPECT_EQ(std::get<events::FBMultiDeviceMessage>(md.Message).Payload, "md");
}

// The client side: sender keys carried by the transport, and which
// payloads become events.
class ArmadilloClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = store::NewMemoryDevice();
    dev->SetID(types::NewADJID("6281234567890", 0, 7));
    logs = std::make_shared<clienttest::LogLines>();
    cli = client::NewClientImpl(dev, util::ConsoleLogger(logs, "Client", false, "DEBUG"));
    cli->AddEventHandler([this](const events::Event& e) {
      if (auto* m = events::As<events::FBMessage>(e)) {
        // Tests take the same lock before reading the list, so the handler may run on another
        // thread.
        std::lock_guard<std::mutex> lk(mu);
        got.push_back(*m);
      }
    });
  }

  types::MessageInfo Info(bool group) {
    types::MessageInfo info;
    info.ID = "V3";
    info.Sender = types::NewADJID("6285555", 0, 2);
    info.IsGroup = group;
    // A direct chat is the sender without its device part, so the log lines expected below show
    // 6285555:2 as the sender and plain 6285555 as the chat.
    info.Chat = group ? types::NewJID("120363001", types::kGroupServer) : info.Sender.ToNonAD();
    return info;
  }

  // A transport carrying a sender key distribution of the sender for chat,
  // and a consumer message unless bare.
  Bytes WithDistribution(const types::MessageInfo& info, bool bare) {
    // The key is created in a separate store that plays the sender. Made in the client's own
    // store, it would already be there and HasSenderKey would prove nothing.
    auto peer = store::NewMemoryDevice();
    // Chat and sender address together name the key, and HasSenderKey looks it up by the same
    // pair; both must come from the same info.
    const store::SenderKeyName name{info.Chat.String(), info.Sender.SignalAddress()};
    auto skdm = store::sig::CreateSenderKeyDistribution(util::Context::Background(), *peer, name);
    EXPECT_OK(skdm.error());
    WAMsgTransport::MessageTransport t;
    t.mutable_protocol()
        ->mutable_ancillary()
        ->mutable_skdm()
        ->set_axolotlsenderkeydistributionmessage(std::string(skdm->begin(), skdm->end()));
    // Without this part the transport has no application payload, which decodes without error to
    // an empty message. The consumer message is empty too, which is valid protobuf.
    if (!bare) {
      App app = WithSubProtocol(&App::SubProtocolPayload::mutable_consumermessage, "", 1);
      auto* sub = t.mutable_payload()->mutable_applicationpayload();
      sub->set_payload(app.SerializeAsString());
      sub->set_version(2);
    }
    return ToBytes(t.SerializeAsString());
  }

  bool HasSenderKey(const types::MessageInfo& info) {
    auto key = cli->Store->SenderKeys->GetSenderKey(util::Context::Background(), info.Chat.String(),
                                                    info.Sender.SignalAddress().String());
    // A failed lookup and an empty record both count as having no key.
    return key.ok() && !key->empty();
  }

  std::shared_ptr<clienttest::LogLines> logs;
  std::shared_ptr<client::ClientImpl> cli;
  std::mutex mu;
  std::vector<events::FBMessage> got;
};

TEST_F(ArmadilloClientTest, GroupDistributionIsStoredAndMessageDispatched) {
  const auto info = Info(true);
  // The final argument is the retry count and must reach the event unchanged, hence a value other
  // than 0.
  EXPECT_TRUE(cli->handleDecryptedArmadillo(util::Context::Background(), info,
                                            WithDistribution(info, false), 2));
  EXPECT_TRUE(HasSenderKey(info));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Info.ID, "V3");
  EXPECT_EQ(got[0].RetryCount, 2);
  EXPECT_NE(got[0].GetConsumerApplication(), nullptr);
  EXPECT_NE(got[0].Application, nullptr);
}

TEST_F(ArmadilloClientTest, DistributionOnlyIsHandledWithoutEvent) {
  const auto info = Info(true);
  // True means the payload was dealt with, not that an event was sent: storing the key is all
  // there is to do here.
  EXPECT_TRUE(cli->handleDecryptedArmadillo(util::Context::Background(), info,
                                            WithDistribution(info, true), 0));
  EXPECT_TRUE(HasSenderKey(info));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(got.empty());
}

TEST_F(ArmadilloClientTest, DistributionOutsideGroupsIsIgnored) {
  const auto info = Info(false);
  EXPECT_TRUE(cli->handleDecryptedArmadillo(util::Context::Background(), info,
                                            WithDistribution(info, false), 0));
  // Just the key is dropped outside groups. The call still succeeds and the consumer message
  // beside it is delivered as one event.
  EXPECT_FALSE(HasSenderKey(info));
  EXPECT_TRUE(logs->Contains(
      "Got sender key distribution message in non-group chat from 6285555:2@s.whatsapp.net"));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(ArmadilloClientTest, UndecodablePayloadIsNotHandled) {
  // The single byte 0xff already fails as a transport, so the call returns false, and the log is
  // the one place where the reason appears.
  EXPECT_FALSE(
      cli->handleDecryptedArmadillo(util::Context::Background(), Info(false), Bytes{0xff}, 0));
  EXPECT_TRUE(
      logs->Contains("Failed to decode armadillo message from 6285555:2@s.whatsapp.net in "
                     "6285555@s.whatsapp.net: failed to "
                     "unmarshal transport: proto: cannot parse invalid wire-format data"));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(got.empty());
}

}  // namespace
