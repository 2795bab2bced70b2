// Events of group notifications.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/events/event.h"
#include "types/group.h"
#include "types/jid.h"
#include "types/timestamp.h"

namespace binary {
struct Node;
}

namespace events {

// A change to a group; each optional part is present when it changed.
struct GroupInfo : EventOf<GroupInfo> {
  static constexpr const char* kTypeName = "*events.GroupInfo";
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  types::Time Timestamp;

  std::optional<types::GroupName> Name;
  std::optional<types::GroupTopic> Topic;
  std::optional<types::GroupLocked> Locked;
  std::optional<types::GroupAnnounce> Announce;
  std::optional<types::GroupEphemeral> Ephemeral;
  std::optional<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<types::GroupDelete> Delete;
  std::optional<types::GroupLinkChange> Link;
  std::optional<types::GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;

  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;

  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;

  // Children of the notification that no field above describes.
  std::vector<std::shared_ptr<const binary::Node>> UnknownChanges;
};

// The account was added to a group (or created one); carries the group's
// full metadata.
struct JoinedGroup : EventOf<JoinedGroup>, types::GroupInfo {
  static constexpr const char* kTypeName = "*events.JoinedGroup";
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;
};

}  // namespace events
