// Source and metadata of incoming message and receipt nodes.
#include "client/receive/message_source.h"

#include <fmt/format.h>

#include "binary/attr_utility.h"

namespace client {

namespace {

// Turns the attributes and children of an incoming node into the chat, the sender and the metadata
// of a message. parseMessageInfo calls parseMessageSource first and gives up on its error, then
// reads its own attributes and finally walks the children. The attribute getter gathers errors, so
// a parser reads a run of attributes and checks once at the end. Problems in the bot, meta and
// verified_name children are only logged and don't fail the message. Own messages are recognised
// by the user part alone, matched against both own identities, so each device of the account
// counts.
bool IsOwnUser(const std::string& user, const OwnIdentities& own) {
  if (own.ID && user == own.ID->User) return true;
  return !own.LID.IsEmpty() && user == own.LID.User;
}

}  // namespace

// The source is returned along with an error and may then be only partly filled, so callers have
// to check the error first. The server of the from address is tested before the user, which keeps
// group, broadcast and newsletter addresses out of the own-user comparison.
std::pair<types::MessageSource, util::Error> parseMessageSource(const binary::Node& node,
                                                                bool require_participant,
                                                                const OwnIdentities& own) {
  types::MessageSource source;
  if (!own.ID) {
    return {source, util::NewError("the store doesn't contain a device JID")};
  }
  auto ag = node.AttrGetter();
  types::JID from = ag.JID("from");
  source.AddressingMode = ag.OptionalString("addressing_mode");
  // The alternative address is in the opposite form to the main one: in LID mode the "_pn"
  // attribute is read, otherwise the "_lid" one.
  const bool lid_mode = source.AddressingMode == types::kAddressingModeLID;
  if (from.Server == types::kGroupServer || from.Server == types::kBroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    source.Sender = ag.GetJID("participant", require_participant).first;
    source.SenderAlt = ag.OptionalJIDOrEmpty(lid_mode ? "participant_pn" : "participant_lid");
    // Sender may be empty when the participant is not required, and an empty sender never counts
    // as the own account.
    source.IsFromMe = !source.Sender.IsEmpty() && IsOwnUser(source.Sender.User, own);
    if (from.Server == types::kBroadcastServer) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
    }
  } else if (from.Server == types::kNewsletterServer) {
    source.Chat = from;
    source.Sender = from;
  } else if (!from.IsEmpty() && IsOwnUser(from.User, own)) {
    source.IsFromMe = true;
    source.Sender = from;
    // For a message from an own device, from is the sender and the recipient names the chat.
    // Without a recipient the chat is the own user with the device part removed.
    if (auto recipient = ag.OptionalJID("recipient")) {
      source.Chat = *recipient;
    } else {
      source.Chat = from.ToNonAD();
    }
    source.RecipientAlt =
        ag.OptionalJIDOrEmpty(lid_mode ? "peer_recipient_pn" : "peer_recipient_lid");
  } else if (from.IsBot()) {
    source.Sender = from;
    source.Chat = from;
    if (auto meta = node.GetOptionalChildByTag("meta")) {
      auto mag = meta->AttrGetter();
      if (auto target = mag.OptionalJID("target_chat_jid")) source.Chat = target->ToNonAD();
      // The meta child has a getter of its own, so its errors are copied over for the final
      // ag.Error() to report them.
      ag.Errors.insert(ag.Errors.end(), mag.Errors.begin(), mag.Errors.end());
    }
  } else {
    // The chat loses the device part so that all devices of a contact lead to one chat, while
    // Sender keeps it.
    source.Chat = from.ToNonAD();
    source.Sender = from;
    source.SenderAlt = ag.OptionalJIDOrEmpty(lid_mode ? "sender_pn" : "sender_lid");
  }
  // An alternative address without a device takes the sender's, so both name the same device: with
  // Sender on device 3, a SenderAlt on device 0 becomes device 3.
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) {
    source.SenderAlt.Device = source.Sender.Device;
  }
  return {source, ag.Error()};
}

std::pair<types::MsgBotInfo, util::Error> parseMsgBotInfo(const binary::Node& node) {
  types::MsgBotInfo info;
  auto ag = node.AttrGetter();
  info.EditType = ag.String("edit");
  // Only these two edit types refer to an earlier message, so the target attributes are not read
  // for others.
  if (info.EditType == types::kBotEditTypeInner || info.EditType == types::kBotEditTypeLast) {
    info.EditTargetID = ag.String("edit_target_id");
    info.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  return {info, ag.Error()};
}

std::pair<types::MsgMetaInfo, util::Error> parseMsgMetaInfo(const binary::Node& node) {
  types::MsgMetaInfo info;
  auto ag = node.AttrGetter();
  info.TargetID = ag.OptionalString("target_id");
  info.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  auto [lid_session, ok] = ag.GetBool("deprecated_lid_session", false);
  // The field is left untouched when GetBool yields no value, which keeps an absent attribute
  // apart from an explicit false.
  if (ok) info.DeprecatedLIDSession = lid_session;
  info.ThreadMessageID = ag.OptionalString("thread_msg_id");
  info.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return {info, ag.Error()};
}

util::Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedNameContent(
    const binary::Node& node) {
  const binary::Bytes* raw = node.Content.AsBytes();
  // Content that isn't bytes is a success with a null pointer, so callers have to test the pointer
  // as well as the result.
  if (raw == nullptr) return std::shared_ptr<const types::VerifiedName>{};
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (!cert->ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return util::NewError("failed to decode VerifiedNameCertificate");
  }
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate::Details>();
  // The details are a serialized message inside the certificate and need a second parse.
  if (!details->ParseFromString(cert->details())) {
    return util::NewError("failed to decode VerifiedNameCertificate.Details");
  }
  auto out = std::make_shared<types::VerifiedName>();
  out->Certificate = std::move(cert);
  out->Details = std::move(details);
  return std::shared_ptr<const types::VerifiedName>(std::move(out));
}

util::Result<types::MessageInfo> parseMessageInfo(const binary::Node& node,
                                                  const OwnIdentities& own,
                                                  const util::LoggerPtr& log) {
  types::MessageInfo info;
  auto [source, err] = parseMessageSource(node, true, own);
  if (!err.ok()) return err;
  // Assigns only the MessageSource base of info; the remaining fields are filled in below.
  static_cast<types::MessageSource&>(info) = std::move(source);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  // One check covers all the reads above, and a failure returns before the children are looked at.
  if (!ag.OK()) return ag.Error();

  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto [bot, bot_err] = parseMsgBotInfo(child);
      // Whatever was parsed is kept even when an error is logged; meta below does the same.
      info.MsgBotInfo = std::move(bot);
      if (!bot_err.ok())
        log->Warnf("Failed to parse <bot> node in {}: {}", info.ID, bot_err.Message());
    } else if (child.Tag == "meta") {
      auto [meta, meta_err] = parseMsgMetaInfo(child);
      info.MsgMetaInfo = std::move(meta);
      if (!meta_err.ok()) {
        log->Warnf("Failed to parse <meta> node in {}: {}", info.ID, meta_err.Message());
      }
    } else if (child.Tag == "trace" || child.Tag == "franking") {
      // Skipped by name so that these tags don't reach the mediatype lookup at the end of the
      // chain.
      continue;
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto vn = parseVerifiedNameContent(child);
      if (!vn.ok()) {
        log->Warnf("Failed to parse verified_name node in {}: {}", info.ID, vn.error().Message());
      } else {
        info.VerifiedName = *vn;
      }
    } else if (const binary::Value* mt = child.Attrs.Find("mediatype"); mt && mt->AsString()) {
      info.MediaType = *mt->AsString();
    }
  }
  return info;
}

}  // namespace client
