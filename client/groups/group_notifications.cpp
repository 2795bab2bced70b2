// "w:gp2" notifications: a group this account joined (JoinedGroup), or a
// change to a group (GroupInfo), whose joins and leaves also edit the
// cached member list.
#include <algorithm>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/groups/groups.h"
#include "util/format.h"

namespace client {

namespace {

// Turns a group notification into one event. A lone "create" child becomes a JoinedGroup through
// parseGroupCreate and the shared group parser; anything else goes through parseGroupChange, which
// folds all children into a single GroupInfo event. Parsing is strict: the first child with a
// missing or malformed required attribute fails the whole notification. Only a change that parsed
// completely reaches the member cache, which is edited before the event is returned.
std::vector<types::JID> ParticipantJIDs(const binary::Node& node) {
  std::vector<types::JID> out;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    const binary::Value* v = child.Attrs.Find("jid");
    // A participant whose "jid" is absent or not held as a JID is skipped without an error, so the
    // result can be shorter than the child list.
    if (v && v->AsJID()) out.push_back(*v->AsJID());
  }
  return out;
}

// To be called only when the reader holds an error; the tag tells which child was at fault.
util::Error ChildAttrError(const std::string& tag, const binary::AttrUtility& ag) {
  return util::Wrap(ag.Error(), "group change {} element doesn't contain required attributes",
                    tag);
}

}  // namespace

util::Result<std::shared_ptr<const events::Event>> ClientImpl::parseGroupNotification(
    const binary::Node& node) {
  const binary::Nodes& children = node.GetChildren();
  // "create" counts only as the sole child. Next to other children it goes through
  // parseGroupChange and lands in UnknownChanges.
  if (children.size() == 1 && children[0].Tag == "create") {
    auto joined = parseGroupCreate(node, children[0]);
    if (!joined.ok()) return joined.error();
    return std::shared_ptr<const events::Event>(
        std::make_shared<events::JoinedGroup>(std::move(joined).value()));
  }
  auto change = parseGroupChange(node);
  if (!change.ok()) return change.error();
  // Must come before the change is moved into the event below, since the move may leave its join
  // and leave lists empty.
  updateGroupParticipantCache(*change);
  return std::shared_ptr<const events::Event>(
      std::make_shared<events::GroupInfo>(std::move(change).value()));
}

util::Result<events::JoinedGroup> ClientImpl::parseGroupCreate(const binary::Node& node,
                                                               const binary::Node& create) {
  auto group = create.GetOptionalChildByTag("group");
  if (!group) return util::NewError("group create notification didn't contain group info");
  events::JoinedGroup evt;
  auto cag = create.AttrGetter();
  evt.Reason = cag.OptionalString("reason");
  evt.CreateKey = cag.OptionalString("key");
  evt.Type = cag.OptionalString("type");
  auto ag = node.AttrGetter();
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Notify = ag.OptionalString("notify");
  auto [info, err] = parseGroupNode(*group);
  if (!err.ok()) return util::Wrap(err, "failed to parse group info in create notification");
  // Assigns only the GroupInfo base part, so the reason, key, type and sender fields set above
  // survive.
  static_cast<types::GroupInfo&>(evt) = std::move(info);
  return evt;
}

// Unlike parseGroupNode, returns no partial result: any attribute error replaces the target.
util::Result<types::GroupLinkTarget> ClientImpl::parseGroupLinkTargetNode(
    const binary::Node& node) {
  auto ag = node.AttrGetter();
  types::GroupLinkTarget target;
  // A full "jid" is preferred. Only without it is "id" required and joined with the group server,
  // so a missing "id" is no error when "jid" is there.
  if (auto jid = ag.OptionalJID("jid")) {
    target.JID = *jid;
  } else {
    target.JID = types::NewJID(ag.String("id"), types::kGroupServer);
  }
  target.Name = ag.String("subject");
  target.NameSetAt = ag.UnixTime("s_t");
  target.IsDefaultSubGroup = node.GetOptionalChildByTag("default_sub_group").has_value();
  if (!ag.OK()) return ag.Error();
  return target;
}

util::Result<events::GroupInfo> ClientImpl::parseGroupChange(const binary::Node& node) {
  events::GroupInfo evt;
  auto ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Timestamp = ag.UnixTime("t");
  // Checked before the children, because they build on these values: a description takes its time
  // and author from here.
  if (!ag.OK()) {
    return util::Wrap(ag.Error(), "group change doesn't contain required attributes");
  }

  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "add") {
      // Both version ids are required for add, remove, promote and demote alike; a missing one
      // fails the notification at the check after the chain.
      evt.PrevParticipantVersionID = cag.String("prev_v_id");
      evt.ParticipantVersionID = cag.String("v_id");
      evt.JoinReason = cag.OptionalString("reason");
      evt.Join = ParticipantJIDs(child);
    } else if (tag == "remove") {
      evt.PrevParticipantVersionID = cag.String("prev_v_id");
      evt.ParticipantVersionID = cag.String("v_id");
      evt.Leave = ParticipantJIDs(child);
    } else if (tag == "promote" || tag == "demote") {
      evt.PrevParticipantVersionID = cag.String("prev_v_id");
      evt.ParticipantVersionID = cag.String("v_id");
      (tag == "promote" ? evt.Promote : evt.Demote) = ParticipantJIDs(child);
    } else if (tag == "link" || tag == "unlink") {
      const bool link = tag == "link";
      types::GroupLinkChange change;
      if (link) {
        change.Type = cag.String("link_type");
      } else {
        change.Type = cag.String("unlink_type");
        change.UnlinkReason = cag.String("unlink_reason");
      }
      auto group = child.GetOptionalChildByTag("group");
      // A link or unlink without its group says nothing useful, so it ends the parse at once
      // instead of giving a half-filled change.
      if (!group) return NewElementMissingError("group", link ? "group link" : "group unlink");
      auto target = parseGroupLinkTargetNode(*group);
      if (!target.ok()) {
        return util::Wrap(target.error(), "{}",
                          link ? "failed to parse group link node in group change"
                               : "failed to parse group unlink node in group change");
      }
      change.Group = std::move(target).value();
      (link ? evt.Link : evt.Unlink) = std::move(change);
    } else if (tag == "locked" || tag == "unlocked") {
      // One field serves both tags: "locked" stores true and "unlocked" false, while a
      // notification with neither leaves the field as it was. Ephemeral and Announce follow the
      // same pattern.
      evt.Locked = types::GroupLocked{tag == "locked"};
    } else if (tag == "delete") {
      evt.Delete = types::GroupDelete{true, cag.String("reason")};
    } else if (tag == "invite") {
      evt.NewInviteLink = fmt::format("{}{}", kInviteLinkPrefix, cag.String("code"));
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(name);
    } else if (tag == "ephemeral") {
      types::GroupEphemeral eph;
      eph.IsEphemeral = true;
      eph.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
      evt.Ephemeral = eph;
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{false, 0};
    } else if (tag == "description") {
      types::GroupTopic topic;
      topic.TopicID = cag.String("id");
      // "delete" takes precedence, so a body next to it is not read. With neither child the topic
      // text stays empty and TopicDeleted keeps its default.
      if (child.GetOptionalChildByTag("delete")) {
        topic.TopicDeleted = true;
      } else if (auto body = child.GetOptionalChildByTag("body")) {
        const binary::Bytes* bytes = body->Content.AsBytes();
        // Only content held as bytes is accepted here, while the full group parser also takes a
        // string.
        if (bytes == nullptr) {
          return util::NewError("group change description has unexpected body: {}",
                                body->XMLString());
        }
        topic.Topic.assign(bytes->begin(), bytes->end());
      }
      // The time and author come from the notification itself, not from attributes of the
      // description; without a sender TopicSetBy stays empty.
      topic.TopicSetAt = evt.Timestamp;
      if (evt.Sender) topic.TopicSetBy = *evt.Sender;
      evt.Topic = std::move(topic);
    } else if (tag == "announcement" || tag == "not_announcement") {
      evt.Announce = types::GroupAnnounce{tag == "announcement", cag.String("v_id")};
    } else if (tag == "membership_approval_mode") {
      evt.MembershipApprovalMode = types::GroupMembershipApprovalMode{true};
    } else {
      // Unrecognised children are kept as copies, so they outlive the notification node and the
      // application can inspect them.
      evt.UnknownChanges.push_back(std::make_shared<const binary::Node>(child));
    }
    if (!cag.OK()) return ChildAttrError(tag, cag);
  }
  return evt;
}

// Edits an existing cache entry in place and never creates one: a list built from this change
// alone would hold only the joined members and look complete.
void ClientImpl::updateGroupParticipantCache(const events::GroupInfo& evt) {
  if (evt.Join.empty() && evt.Leave.empty()) return;
  // Held until the end, because the members reference points into the cache map.
  std::lock_guard<std::mutex> lk(groupState.groupCacheLock);
  auto it = groupState.groupCache.find(evt.JID);
  if (it == groupState.groupCache.end()) return;
  std::vector<types::JID>& members = it->second.Members;
  // Joins are applied before leaves, so a JID present in both lists ends up removed. The search
  // keeps a repeated join from adding a second entry.
  for (const auto& jid : evt.Join) {
    if (std::find(members.begin(), members.end(), jid) == members.end()) members.push_back(jid);
  }
  for (const auto& jid : evt.Leave) {
    // Removal overwrites the found entry with the last one and drops the tail, which avoids
    // shifting the rest but changes the order: removing A from A, B, C leaves C, B.
    auto pos = std::find(members.begin(), members.end(), jid);
    if (pos == members.end()) continue;
    *pos = members.back();
    members.pop_back();
  }
}

}  // namespace client
