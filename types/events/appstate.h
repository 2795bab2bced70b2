// Events of app state sync: one per kind of synced setting or chat action.
// Each carries the decoded action and whether it came from a full resync
// rather than a live change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proto/WASyncAction.pb.h"
#include "types/events/event.h"
#include "types/jid.h"
#include "types/timestamp.h"

namespace events {

// Chat-level actions: JID, Timestamp, Action, FromFullSync.
template <class Self, class ActionT>
struct ChatActionEvent : EventOf<Self> {
  types::JID JID;
  types::Time Timestamp;
  // Null until assigned. Copies of the event share this one decoded action, and const keeps a
  // handler from changing it through the pointer.
  std::shared_ptr<const ActionT> Action;
  bool FromFullSync = false;
};

// The struct passes itself as Self so that TypeName() in EventOf returns Contact's own kTypeName.
// Every kind gets its own instantiation of the base, so there is no common chat-action type to
// test for: handlers check for Contact, Pin and the others separately.
struct Contact : ChatActionEvent<Contact, WASyncAction::ContactAction> {
  // Hides Event::kTypeName. Without this line the lookup in EventOf would still compile, find the
  // inherited name, and make logs print "events.Event".
  static constexpr const char* kTypeName = "*events.Contact";
};
struct Pin : ChatActionEvent<Pin, WASyncAction::PinAction> {
  static constexpr const char* kTypeName = "*events.Pin";
};
struct Mute : ChatActionEvent<Mute, WASyncAction::MuteAction> {
  static constexpr const char* kTypeName = "*events.Mute";
};
struct Archive : ChatActionEvent<Archive, WASyncAction::ArchiveChatAction> {
  static constexpr const char* kTypeName = "*events.Archive";
};
struct MarkChatAsRead : ChatActionEvent<MarkChatAsRead, WASyncAction::MarkChatAsReadAction> {
  static constexpr const char* kTypeName = "*events.MarkChatAsRead";
};
struct ClearChat : ChatActionEvent<ClearChat, WASyncAction::ClearChatAction> {
  static constexpr const char* kTypeName = "*events.ClearChat";
};
// Has the same fields as ClearChat, so only the event's kind and its Action type tell the two
// apart.
struct DeleteChat : ChatActionEvent<DeleteChat, WASyncAction::DeleteChatAction> {
  static constexpr const char* kTypeName = "*events.DeleteChat";
};
struct UserStatusMute : ChatActionEvent<UserStatusMute, WASyncAction::UserStatusMuteAction> {
  static constexpr const char* kTypeName = "*events.UserStatusMute";
};

// Message-level actions: ChatJID, SenderJID, IsFromMe, MessageID,
// Timestamp, Action, FromFullSync.
template <class Self, class ActionT>
struct MessageActionEvent : EventOf<Self> {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  types::Time Timestamp;
  std::shared_ptr<const ActionT> Action;
  bool FromFullSync = false;
};

// Names one message through the fields of its base, where the chat actions above stop at a JID.
struct Star : MessageActionEvent<Star, WASyncAction::StarAction> {
  static constexpr const char* kTypeName = "*events.Star";
};
struct DeleteForMe : MessageActionEvent<DeleteForMe, WASyncAction::DeleteMessageForMeAction> {
  static constexpr const char* kTypeName = "*events.DeleteForMe";
};

// Account-level settings: Timestamp, Action, FromFullSync.
template <class Self, class ActionT>
struct SettingEvent : EventOf<Self> {
  types::Time Timestamp;
  std::shared_ptr<const ActionT> Action;
  bool FromFullSync = false;
};

// The action type needs its WASyncAction qualifier: inside this namespace the bare name already
// means the event itself.
struct PushNameSetting : SettingEvent<PushNameSetting, WASyncAction::PushNameSetting> {
  static constexpr const char* kTypeName = "*events.PushNameSetting";
};
struct UnarchiveChatsSetting
    : SettingEvent<UnarchiveChatsSetting, WASyncAction::UnarchiveChatsSetting> {
  static constexpr const char* kTypeName = "*events.UnarchiveChatsSetting";
};

// SettingEvent has no LabelID, so this kind derives from EventOf directly and repeats the common
// fields.
struct LabelEdit : EventOf<LabelEdit> {
  static constexpr const char* kTypeName = "*events.LabelEdit";
  types::Time Timestamp;
  std::string LabelID;
  std::shared_ptr<const WASyncAction::LabelEditAction> Action;
  bool FromFullSync = false;
};

struct LabelAssociationChat : EventOf<LabelAssociationChat> {
  static constexpr const char* kTypeName = "*events.LabelAssociationChat";
  types::JID JID;
  types::Time Timestamp;
  std::string LabelID;
  std::shared_ptr<const WASyncAction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

// Carries the same Action type as LabelAssociationChat; the event's kind and the added MessageID
// show that the label concerns a message rather than a whole chat.
struct LabelAssociationMessage : EventOf<LabelAssociationMessage> {
  static constexpr const char* kTypeName = "*events.LabelAssociationMessage";
  types::JID JID;
  types::Time Timestamp;
  std::string LabelID;
  std::string MessageID;
  std::shared_ptr<const WASyncAction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

// Any applied mutation, before its specific event.
struct AppState : EventOf<AppState> {
  static constexpr const char* kTypeName = "*events.AppState";
  std::vector<std::string> Index;
  // The general value type, where the specific event carries one concrete action. There is no
  // FromFullSync here, so this event does not tell a resync from a live change.
  std::shared_ptr<const WASyncAction::SyncActionValue> SyncActionValue;
};

// A full sync of one app state patch finished.
struct AppStateSyncComplete : EventOf<AppStateSyncComplete> {
  static constexpr const char* kTypeName = "*events.AppStateSyncComplete";
  std::string Name;  // the patch name
};

}  // namespace events
