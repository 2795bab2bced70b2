// Group metadata: the group record and its parts, as read from group info
// queries and group-change notifications. The parts are separate records so
// a change notification can carry just the part that changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/jid.h"
#include "types/timestamp.h"

namespace types {

struct GroupName {
  std::string Name;
  Time NameSetAt;
  JID NameSetBy;
  JID NameSetByPN;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  Time TopicSetAt;
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;  // only admins may edit the group info
};

struct GroupAnnounce {
  bool IsAnnounce = false;  // only admins may send messages
  std::string AnnounceVersionID;
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds
};

struct GroupIncognito {
  bool IsIncognito = false;
};

// A community (parent of sub-groups).
struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};

struct GroupParticipantAddRequest {
  std::string Code;
  Time Expiration;
};

struct GroupParticipant {
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int Error = 0;  // non-zero when adding this participant failed
  std::optional<GroupParticipantAddRequest> AddRequest;
};

// The full metadata record of a group.
struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  std::string AddressingMode;  // "lid", "pn" or empty
  Time GroupCreated;
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  std::string MemberAddMode;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

// The kind of a link between groups ("parent_group", "sub_group",
// "sibling_group"), kept as it comes.
using GroupLinkChangeType = std::string;

// The other group of a link change.
struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
};

struct GroupLinkChange {
  GroupLinkChangeType Type;
  std::string UnlinkReason;
  GroupLinkTarget Group;
};

}  // namespace types
