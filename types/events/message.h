// Events of received messages and receipts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "proto/WAArmadilloApplication.pb.h"
#include "proto/WAConsumerApplication.pb.h"
#include "proto/WAMsgApplication.pb.h"
#include "proto/WAMsgTransport.pb.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsWeb.pb.h"
#include "types/events/event.h"
#include "types/jid.h"
#include "types/message_info.h"
#include "types/message_source.h"
#include "types/receipt_type.h"
#include "types/timestamp.h"

namespace events {

// Edit times of a channel message.
struct NewsletterMessageMeta {
  types::Time EditTS;  // millisecond precision
  types::Time OriginalTS;
};

// A decrypted message.
//
// `RawMessage` is the message exactly as decrypted; `Message` is what
// UnwrapRaw() reached inside it (it shares ownership of RawMessage, so it
// stays valid as long as the event or any copy of the pointer lives).
struct Message : EventOf<Message> {
  static constexpr const char* kTypeName = "*events.Message";

  types::MessageInfo Info;
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;

  // Set by unwrapping.
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsEdit = false;

  // For messages rebuilt from history or from a resend response.
  std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  // The id of the request to the phone that produced this message.
  std::string UnavailableRequestID;
  // The "count" attribute of the "enc" child; 0 for a first delivery.
  int RetryCount = 0;
  std::shared_ptr<const NewsletterMessageMeta> NewsletterMeta;

  std::shared_ptr<const WAWebProtobufsE2E::Message> RawMessage;

  // Peels the wrappers off RawMessage into Message, once each and in this
  // order: device-sent (filling Info.DeviceSentMeta), ephemeral, view-once,
  // view-once v2, view-once v2 extension, lottie sticker, document with
  // caption, edit; each step sets its flag. A wrapper found after its step
  // has passed stays in place (an ephemeral wrapper inside an edit is not
  // unwrapped). Returns this event.
  events::Message& UnwrapRaw();
};

// The text a message carries: its `conversation`, or when that is empty the
// `text` of its `extendedTextMessage`; empty for other kinds of content.
std::string MessageText(const WAWebProtobufsE2E::Message& msg);

// Why the content of an undecryptable message cannot be had here: the
// "type" attribute of the "unavailable" child, kept as it comes.
using UnavailableType = std::string;
// The "decrypt-fail" attribute of the failed "enc" child; empty when absent.
using DecryptFailMode = std::string;

// A message that could not be decrypted.
struct UndecryptableMessage : EventOf<UndecryptableMessage> {
  static constexpr const char* kTypeName = "*events.UndecryptableMessage";
  types::MessageInfo Info;
  // The service or the sender's state makes the content unobtainable here.
  bool IsUnavailable = false;
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};

// The payload of a multi-device sub-protocol message, kept encoded: no field
// of it is read.
struct FBMultiDeviceMessage {
  std::string Payload;
  int32_t Version = 0;
};

// A sub-protocol this client does not decode; `Kind` is "business", "voip"
// or "payment".
struct FBUnsupportedMessage {
  std::string Kind;
};

// The decoded application message of a version-3 payload; monostate when
// nothing was decoded.
using FBApplicationMessage =
    std::variant<std::monostate, std::shared_ptr<const WAConsumerApplication::ConsumerApplication>,
                 std::shared_ptr<const WAArmadilloApplication::Armadillo>, FBMultiDeviceMessage,
                 FBUnsupportedMessage>;

// A message of the message-transport framing (version-3 payload).
struct FBMessage : EventOf<FBMessage> {
  static constexpr const char* kTypeName = "*events.FBMessage";
  types::MessageInfo Info;
  FBApplicationMessage Message;
  int RetryCount = 0;
  std::shared_ptr<const WAMsgTransport::MessageTransport> Transport;
  std::shared_ptr<const WAMsgApplication::MessageApplication> Application;

  // The message when it is of that kind, else null.
  const WAConsumerApplication::ConsumerApplication* GetConsumerApplication() const;
  const WAArmadilloApplication::Armadillo* GetArmadillo() const;
};

// Delivery, read or played receipts for one or more messages.
struct Receipt : EventOf<Receipt>, types::MessageSource {
  static constexpr const char* kTypeName = "*events.Receipt";
  std::vector<std::string> MessageIDs;
  types::Time Timestamp;
  types::ReceiptType Type;
  // The receipt node's "recipient" attribute; empty when absent.
  types::JID MessageSender;
};

}  // namespace events
