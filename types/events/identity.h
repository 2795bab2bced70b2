// Events about contacts: identity changes, names, pictures, status texts,
// the blocklist, privacy settings and presence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "types/events/event.h"
#include "types/jid.h"
#include "types/message_info.h"
#include "types/message_source.h"
#include "types/privacy_settings.h"
#include "types/timestamp.h"

namespace events {

// A contact's identity key changed.
struct IdentityChange : EventOf<IdentityChange> {
  static constexpr const char* kTypeName = "*events.IdentityChange";
  types::JID JID;
  types::Time Timestamp;
  // Detected while decrypting rather than announced by the service.
  bool Implicit = false;
};

// A contact's push name changed.
struct PushName : EventOf<PushName> {
  static constexpr const char* kTypeName = "*events.PushName";
  types::JID JID;
  std::shared_ptr<const types::MessageInfo> Message;  // the message that carried it
  std::string OldPushName;
  std::string NewPushName;
};

// A business contact's verified name changed.
struct BusinessName : EventOf<BusinessName> {
  static constexpr const char* kTypeName = "*events.BusinessName";
  types::JID JID;
  // The message that carried it; absent when learned from a device list.
  std::shared_ptr<const types::MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

// A profile picture was set or removed.
struct Picture : EventOf<Picture> {
  static constexpr const char* kTypeName = "*events.Picture";
  types::JID JID;
  types::JID Author;
  types::Time Timestamp;
  bool Remove = false;
  std::string PictureID;
};

// A contact's status text ("about").
struct UserAbout : EventOf<UserAbout> {
  static constexpr const char* kTypeName = "*events.UserAbout";
  types::JID JID;
  std::string Status;
  types::Time Timestamp;
};

// Texts of the blocklist notification, kept as they come.
using BlocklistAction = std::string;
using BlocklistChangeAction = std::string;

struct BlocklistChange {
  types::JID JID;
  BlocklistChangeAction Action;
};

// The account's blocklist changed.
struct Blocklist : EventOf<Blocklist> {
  static constexpr const char* kTypeName = "*events.Blocklist";
  BlocklistAction Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};

// The account's privacy settings changed; the flags tell which.
struct PrivacySettings : EventOf<PrivacySettings> {
  static constexpr const char* kTypeName = "*events.PrivacySettings";
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
};

// A contact went online or offline.
struct Presence : EventOf<Presence> {
  static constexpr const char* kTypeName = "*events.Presence";
  types::JID From;
  bool Unavailable = false;
  types::Time LastSeen;
};

// Typing or recording state in a chat.
struct ChatPresence : EventOf<ChatPresence>, types::MessageSource {
  static constexpr const char* kTypeName = "*events.ChatPresence";
  std::string State;  // "composing", "paused"
  std::string Media;  // "", "audio"
};

}  // namespace events
