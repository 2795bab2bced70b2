// Who sent a message and where: the chat, the sending device and how the
// service addressed them.
#pragma once

#include <string>
#include <string_view>

#include "types/jid.h"

namespace types {

// How the service addressed a chat's participants. Kept as it comes.
using AddressingMode = std::string;
inline constexpr std::string_view kAddressingModePN = "pn";    // phone-number addressing
inline constexpr std::string_view kAddressingModeLID = "lid";  // hidden-id addressing

struct MessageSource {
  // The conversation: the group, broadcast list, channel or the other person
  // (without device).
  JID Chat;
  // The sending device (with agent and device).
  JID Sender;
  // Sent by the account itself, from this or another of its devices.
  bool IsFromMe = false;
  // The chat is a group or a broadcast list (the status broadcast included).
  bool IsGroup = false;
  // "lid" or "pn" as the service gave it; empty when not given.
  types::AddressingMode AddressingMode;
  // The sender's other identity: its phone-number JID when the chat is
  // addressed by hidden ids, its "lid" JID otherwise; empty when unknown.
  JID SenderAlt;
  // For own messages in one-to-one chats: the recipient's other identity.
  JID RecipientAlt;
  // For broadcast-list messages: the list owner the service named.
  JID BroadcastListOwner;

  // A message on a broadcast list that is not just our own send echoed back.
  bool IsIncomingBroadcast() const;
  // The chat alone when the sender is the chat, else "<sender> in <chat>".
  std::string SourceString() const;

  friend bool operator==(const MessageSource&, const MessageSource&) = default;
};

}  // namespace types
