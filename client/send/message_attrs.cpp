/*
 * Classifies a message by which of its protobuf fields are set, and turns the result into short
 * strings and attributes for the outgoing elements. The type and media functions share one way of
 * opening wrappers, and the button functions share another that opens fewer. The edit function
 * opens neither kind and follows edited-message wrappers instead. No state is kept, so the
 * functions can be called in any order.
 */
#include "client/send/message_attrs.h"

#include <algorithm>
#include <cctype>

namespace client {

namespace {

using WAWebProtobufsE2E::Message;

// The content inside the wrappers that only change how a message is shown.
const Message& UnwrapForType(const Message& msg) {
  // Recursion opens nested wrappers in any order: an ephemeral message holding a view-once image
  // ends at the image. A wrapper with no inner message yields protobuf's default instance, which
  // later counts as "text".
  if (msg.has_viewoncemessage()) return UnwrapForType(msg.viewoncemessage().message());
  if (msg.has_viewoncemessagev2()) return UnwrapForType(msg.viewoncemessagev2().message());
  if (msg.has_viewoncemessagev2extension())
    return UnwrapForType(msg.viewoncemessagev2extension().message());
  if (msg.has_lottiestickermessage()) return UnwrapForType(msg.lottiestickermessage().message());
  if (msg.has_ephemeralmessage()) return UnwrapForType(msg.ephemeralmessage().message());
  if (msg.has_documentwithcaptionmessage())
    return UnwrapForType(msg.documentwithcaptionmessage().message());
  return msg;
}

// A list inside a document-with-caption wrapper, for example, isn't reached and gives no button
// type.
const Message& UnwrapForButtons(const Message& msg) {
  if (msg.has_viewoncemessage()) return UnwrapForButtons(msg.viewoncemessage().message());
  if (msg.has_viewoncemessagev2()) return UnwrapForButtons(msg.viewoncemessagev2().message());
  if (msg.has_ephemeralmessage()) return UnwrapForButtons(msg.ephemeralmessage().message());
  return msg;
}

// The first match wins, so the order matters if several fields are set. has_title tests presence,
// so a title set to an empty string still gives "url".
std::string MediaType(const Message& m) {
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

}  // namespace

std::string getMediaTypeFromMessage(const Message& msg) { return MediaType(UnwrapForType(msg)); }

// Reactions and polls are tested before media. Whatever MediaType names counts as "media",
// including link previews, contacts and list responses.
std::string getTypeFromMessage(const Message& msg) {
  const Message& m = UnwrapForType(msg);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  if (!MediaType(m).empty()) return "media";
  return "text";
}

std::string getButtonTypeFromMessage(const Message& msg) {
  const Message& m = UnwrapForButtons(msg);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  // The same field gives "native_flow_response" as its media type.
  if (m.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

binary::AttrMap getButtonAttributes(const Message& msg) {
  const Message& m = UnwrapForButtons(msg);
  // Checked first, so a template gets no attributes even if a list is set too.
  if (m.has_templatemessage()) return {};
  if (m.has_listmessage()) {
    std::string name = WAWebProtobufsE2E::ListMessage::ListType_Name(m.listmessage().listtype());
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return {{"v", "2"}, {"type", name}};
  }
  return {};
}

// An edited-message wrapper is followed inward, so one holding a MESSAGE_EDIT with a key and new
// content gives "1".
std::string getEditAttribute(const Message& msg) {
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) {
    return getEditAttribute(msg.editedmessage().message());
  }
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    switch (pm.type()) {
      case WAWebProtobufsE2E::ProtocolMessage::REVOKE:
        // Revoking one's own message gives "7", someone else's "8".
        return pm.key().fromme() ? "7" : "8";
      case WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT:
        return pm.has_editedmessage() ? "1" : "";
      default:
        return "";
    }
  }
  // An empty reaction text takes an earlier reaction back.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().has_keeptype() &&
      msg.keepinchatmessage().keeptype() ==
          WAWebProtobufsE2E::KeepInChatMessage::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  return "";
}

}  // namespace client
