// Reading a "group" element (a metadata answer, or the group of a create
// notification) into GroupInfo, and its "participant" children into
// GroupParticipant.
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "util/format.h"

namespace client {

namespace {

// Builds a GroupInfo from one "group" element: its attributes give the identity, name and creation
// data, and each child sets one aspect, such as a participant, the topic or a flag. Each element
// has its own attribute reader, which collects errors while reading goes on. Errors of the group
// element are returned to the caller, while those of a child are only logged, so one odd child
// does not cost the whole group.
types::Time ToTime(binary::Time t) { return t; }

// Accepts content held as bytes or as a string; anything else, such as child nodes or no content,
// gives an empty text.
std::string BytesText(const binary::Node& node) {
  if (const binary::Bytes* b = node.Content.AsBytes()) return std::string(b->begin(), b->end());
  if (const std::string* s = node.Content.AsString()) return *s;
  return "";
}

}  // namespace

// Reads through the caller's attribute reader, so problems found here show up in the caller's
// check of that reader.
types::GroupParticipant ClientImpl::parseParticipant(binary::AttrUtility& ag,
                                                     const binary::Node& node) {
  types::GroupParticipant p;
  const std::string type = ag.OptionalString("type");
  // A superadmin is also an admin, so "superadmin" sets both flags and "admin" only the first.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  // The server of the main JID tells which of the two identities it is; the other comes from an
  // optional attribute. With any other server both LID and PhoneNumber stay unset.
  if (p.JID.Server == types::kHiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::kDefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  if (const int64_t code = ag.OptionalInt("error"); code != 0) {
    p.Error = static_cast<int>(code);
    if (auto add = node.GetOptionalChildByTag("add_request")) {
      auto aag = add->AttrGetter();
      types::GroupParticipantAddRequest req;
      req.Code = aag.String("code");
      req.Expiration = ToTime(aag.UnixTime("expiration"));
      // The add_request child has a reader of its own; without this copy its errors would be lost
      // when it goes out of scope.
      ag.Errors.insert(ag.Errors.end(), aag.Errors.begin(), aag.Errors.end());
      p.AddRequest = std::move(req);
    }
  }
  return p;
}

// The info is filled as far as possible even when the returned error is set, so callers must check
// the error before relying on it.
std::pair<types::GroupInfo, util::Error> ClientImpl::parseGroupNode(const binary::Node& node) {
  types::GroupInfo info;
  auto ag = node.AttrGetter();
  // The "id" attribute supplies only the user part; the group server is added here.
  info.JID = types::NewJID(ag.String("id"), types::kGroupServer);
  info.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  info.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  info.Name = ag.String("subject");
  info.NameSetAt = ToTime(ag.UnixTime("s_t"));
  info.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  info.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  info.GroupCreated = ToTime(ag.UnixTime("creation"));
  info.CreatorCountryCode = ag.OptionalString("creator_country_code");
  info.AnnounceVersionID = ag.OptionalString("a_v_id");
  info.ParticipantVersionID = ag.OptionalString("p_v_id");
  info.AddressingMode = ag.OptionalString("addressing_mode");

  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      info.Participants.push_back(parseParticipant(cag, child));
    } else if (tag == "description") {
      // Without a body the topic fields keep their defaults, and the attributes are not read, so
      // none is reported as missing.
      if (auto body = child.GetOptionalChildByTag("body")) {
        info.Topic = BytesText(*body);
        info.TopicID = cag.String("id");
        info.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        info.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        info.TopicSetAt = ToTime(cag.UnixTime("t"));
      }
    } else if (tag == "announcement") {
      // For flag elements like this one, presence alone is the signal.
      info.IsAnnounce = true;
    } else if (tag == "locked") {
      info.IsLocked = true;
    } else if (tag == "ephemeral") {
      info.IsEphemeral = true;
      info.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      info.IsIncognito = true;
    } else if (tag == "parent") {
      info.IsParent = true;
      info.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      info.LinkedParentJID = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      info.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      info.IsJoinApprovalRequired = true;
    } else if (tag == "member_add_mode") {
      info.MemberAddMode = BytesText(child);
    } else {
      Log->Debugf("Unknown element in group node {}: {}", info.JID, child.XMLString());
    }
    // The reader belongs to this child alone, so the warning can name the element at fault.
    if (!cag.OK()) {
      Log->Warnf("Possibly failed to parse {} element in group node: {}", tag, cag.Error());
    }
  }
  return {std::move(info), ag.Error()};
}

}  // namespace client
