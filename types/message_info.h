// Metadata of one message: its source plus the attributes and children of
// the message node that describe it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/WAWebProtobufsVnameCert.pb.h"
#include "types/jid.h"
#include "types/message_source.h"
#include "types/timestamp.h"

namespace types {

// The "edit" attribute of a message node. Kept as it comes.
using EditAttribute = std::string;
inline constexpr std::string_view kEditAttributeEmpty = "";
inline constexpr std::string_view kEditAttributeMessageEdit = "1";  // edits an earlier message
// A revocation by the sender (also sent for removed reactions and unkept
// messages).
inline constexpr std::string_view kEditAttributeSenderRevoke = "7";
inline constexpr std::string_view kEditAttributeAdminRevoke = "8";  // a revocation by a group admin

// The edit kind of a bot message; "inner" and "last" carry an edit target.
using BotEditType = std::string;
inline constexpr std::string_view kBotEditTypeInner = "inner";
inline constexpr std::string_view kBotEditTypeLast = "last";

// Set when a message came wrapped for the account's own other devices.
struct DeviceSentMeta {
  std::string DestinationJID;  // the original recipient
  std::string Phash;

  friend bool operator==(const DeviceSentMeta&, const DeviceSentMeta&) = default;
};

// From the "bot" child of a message node.
struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;  // message id
  Time EditSenderTimestampMS;  // millisecond precision

  friend bool operator==(const MsgBotInfo&, const MsgBotInfo&) = default;
};

// From the "meta" child of a message node; also passed on sends.
struct MsgMetaInfo {
  std::string TargetID;  // message id
  JID TargetSender;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;

  friend bool operator==(const MsgMetaInfo&, const MsgMetaInfo&) = default;
};

// A sender's business certificate and its parsed details.
struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate::Details> Details;
};

// Copied by value into each event that carries it. The source is a base so
// its fields and operations are the info's own (info.Chat,
// info.SourceString()).
struct MessageInfo : MessageSource {
  std::string ID;        // attribute "id"
  int64_t ServerID = 0;  // attribute "server_id" (channels only; 0 when absent)
  std::string Type;      // attribute "type", as given
  std::string PushName;  // attribute "notify": the sender's display name
  Time Timestamp;        // attribute "t": when the service received it
  std::string Category;  // attribute "category"; "peer" between own devices
  bool Multicast = false;  // a "multicast" child was present
  std::string MediaType;   // the "mediatype" attribute of a child
  EditAttribute Edit;      // attribute "edit"
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  // The sender's business certificate (absent when not sent); immutable and
  // shared between copies.
  std::shared_ptr<const types::VerifiedName> VerifiedName;
  std::optional<types::DeviceSentMeta> DeviceSentMeta;
};

}  // namespace types
