// Version-3 payloads: decoding the message-transport framing into FBMessage
// events, with the sender key distribution the transport may carry.
#include "client/receive/armadillo.h"

#include <fmt/format.h>

#include "client/client_impl.h"
#include "client/proto_parse.h"
#include "proto/WAArmadilloApplication.pb.h"
#include "proto/WAConsumerApplication.pb.h"
#include "proto/WAMsgApplication.pb.h"
#include "proto/WAMsgTransport.pb.h"

namespace client {

// One shared value that the version checks below attach as a cause, so a caller can recognize the
// failure although its text varies with the version and type.
const util::Error& ErrUnsupportedSubprotocolVersion() {
  static const util::Error e = util::Error::New("unsupported subprotocol version");
  return e;
}

namespace {

// The type name as logs print a pointer to the message
// ("*WAMsgApplication.MessageApplication").
std::string PointerTypeName(const google::protobuf::Message& m) {
  return "*" + std::string(m.GetDescriptor()->full_name());
}

// Parses the payload of a versioned sub-protocol message into out.
template <class M>
util::Error DecodeSubProtocol(const WACommon::SubProtocol& sub, int32_t expected, M& out) {
  // The version is compared before parsing, because bytes of another schema version could parse
  // without an error and give wrong fields. Up to here out serves only to name the type in the
  // error text.
  if (sub.version() != expected) {
    return util::WithCauses(
        fmt::format("{} {} in {} (expected {})", ErrUnsupportedSubprotocolVersion().Message(),
                    sub.version(), PointerTypeName(out), expected),
        {ErrUnsupportedSubprotocolVersion()});
  }
  const std::string& payload = sub.payload();
  // Protobuf keeps bytes fields in a std::string, hence the cast to unsigned bytes. The span
  // borrows from sub, which outlives the call.
  return ParseProto(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                    out);
}

// Parses into a fresh message and assigns out only on success, so a failure leaves out as it was.
// From then on the message is shared as const.
template <class M>
util::Error DecodeInto(const WACommon::SubProtocol& sub, events::FBApplicationMessage& out) {
  auto msg = std::make_shared<M>();
  if (util::Error err = DecodeSubProtocol(sub, kFBSubProtocolVersion, *msg); !err.ok()) return err;
  out = std::shared_ptr<const M>(std::move(msg));
  return {};
}

// A payload ends in one of three ways: decoded into its message type, kept encoded with its
// version, or replaced by a placeholder naming its kind. The last two count as success, so the
// event is still dispatched.
util::Error DecodeSubProtocolPayload(
    const WAMsgApplication::MessageApplication::SubProtocolPayload& p,
    events::FBApplicationMessage& out) {
  using P = WAMsgApplication::MessageApplication::SubProtocolPayload;
  switch (p.subProtocol_case()) {
    case P::kConsumerMessage:
      return DecodeInto<WAConsumerApplication::ConsumerApplication>(p.consumermessage(), out);
    case P::kArmadillo:
      return DecodeInto<WAArmadilloApplication::Armadillo>(p.armadillo(), out);
    case P::kMultiDevice: {
      // Its schema is not one this client reads: keep the payload encoded,
      // after the same version check as the others.
      const WACommon::SubProtocol& sub = p.multidevice();
      // DecodeSubProtocol needs a generated message type to parse into and to name, so the check
      // is written out here with the name as text.
      if (sub.version() != kFBSubProtocolVersion) {
        return util::WithCauses(
            fmt::format("{} {} in {} (expected {})", ErrUnsupportedSubprotocolVersion().Message(),
                        sub.version(), "*WAMultiDevice.MultiDevice", kFBSubProtocolVersion),
            {ErrUnsupportedSubprotocolVersion()});
      }
      out = events::FBMultiDeviceMessage{sub.payload(), sub.version()};
      return {};
    }
    case P::kBusinessMessage:
      out = events::FBUnsupportedMessage{"business"};
      return {};
    case P::kVoip:
      out = events::FBUnsupportedMessage{"voip"};
      return {};
    case P::kPaymentMessage:
      out = events::FBUnsupportedMessage{"payment"};
      return {};
    case P::SUBPROTOCOL_NOT_SET:
      break;
  }
  // A kind this schema does not know arrives as no kind at all.
  return util::NewError("unsupported subprotocol type: {}", "<nil>");
}

}  // namespace

// Peels the layers from outside in: transport, application, then sub-protocol message. A layer is
// stored in out before the next is tried, so after a failure the outer ones are still there.
util::Error decodeArmadillo(std::span<const uint8_t> plaintext, events::FBMessage& out) {
  auto transport = std::make_shared<WAMsgTransport::MessageTransport>();
  if (util::Error err = ParseProto(plaintext, *transport); !err.ok()) {
    return util::Wrap(err, "failed to unmarshal transport");
  }
  out.Transport = transport;
  // A transport without payload is a success: it may carry nothing but a sender key distribution,
  // which handleDecryptedArmadillo reads from out.Transport.
  if (!transport->has_payload()) return {};
  auto application = std::make_shared<WAMsgApplication::MessageApplication>();
  if (util::Error err = DecodeSubProtocol(transport->payload().applicationpayload(),
                                          kFBMessageApplicationVersion, *application);
      !err.ok()) {
    return util::Wrap(err, "failed to unmarshal application");
  }
  out.Application = application;
  using Payload = WAMsgApplication::MessageApplication::Payload;
  const Payload& payload = application->payload();
  // Of the content kinds only a sub-protocol is decoded further. The others fail with their own
  // text, and Application is already set by then.
  switch (payload.content_case()) {
    case Payload::kSignal:
      return util::NewError("unsupported signal payload");
    case Payload::kApplicationData:
      return util::NewError("unsupported application data payload");
    case Payload::kCoreContent:
      return util::NewError("unsupported core content payload");
    case Payload::kSubProtocol:
      return DecodeSubProtocolPayload(payload.subprotocol(), out.Message);
    case Payload::CONTENT_NOT_SET:
      break;
  }
  return util::NewError("unsupported application payload content type: {}", "<nil>");
}

// Returns whether the payload counts as handled, which decryptMessages turns into a delivery
// receipt. A decoding failure gives false; a transport that led to no event still gives true.
bool ClientImpl::handleDecryptedArmadillo(const util::Context& ctx, const types::MessageInfo& info,
                                          std::span<const uint8_t> plaintext, int retry_count) {
  events::FBMessage evt;
  if (util::Error err = decodeArmadillo(plaintext, evt); !err.ok()) {
    Log->Warnf("Failed to decode armadillo message from {}: {}", info.SourceString(), err);
    return false;
  }
  evt.Info = info;
  evt.RetryCount = retry_count;
  // Transport is not null here, since decodeArmadillo sets it before it can succeed.
  const auto& protocol = evt.Transport->protocol();
  if (protocol.has_ancillary() && protocol.ancillary().has_skdm()) {
    // A sender key belongs to a group chat, so outside one it is logged and ignored while the rest
    // of the message goes on.
    if (!info.IsGroup) {
      Log->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender);
    } else {
      // Handed on before the event is dispatched, so the key has been processed by the time
      // handlers run.
      handleSenderKeyDistributionMessage(
          ctx, info.Chat, info.Sender,
          protocol.ancillary().skdm().axolotlsenderkeydistributionmessage());
    }
  }
  // An empty Message means the transport had no payload: there is nothing to show the application.
  if (!std::holds_alternative<std::monostate>(evt.Message)) dispatchEvent(evt);
  return true;
}

}  // namespace client
