/*
 * Turns received messages into the form handlers read. UnwrapRaw walks inward from RawMessage,
 * moving one shared pointer through the wrappers and raising flags on the way, and stores the
 * message it reached. MessageText reads plain text from a message, and the FBMessage getters pick
 * one alternative out of its variant.
 */
#include "types/events/message.h"

namespace events {

namespace {

using E2EMessage = WAWebProtobufsE2E::Message;

// Moves `cur` to the inner message of a future-proof wrapper when the
// wrapper is present and holds one. The result shares ownership with the
// outermost message.
bool Enter(std::shared_ptr<const E2EMessage>& cur, bool has_wrapper,
           const WAWebProtobufsE2E::FutureProofMessage& wrapper) {
  // An unset protobuf submessage reads as an empty default instance, so presence is checked before
  // moving in.
  if (!has_wrapper || !wrapper.has_message()) return false;
  cur = std::shared_ptr<const E2EMessage>(cur, &wrapper.message());
  return true;
}

}  // namespace

// Flags are raised but not cleared, so this expects an event whose flags are still false.
Message& Message::UnwrapRaw() {
  std::shared_ptr<const E2EMessage> cur = RawMessage;
  Message = cur;
  if (!cur) return *this;

  // Handled apart from Enter because this wrapper is not a FutureProofMessage and brings a
  // destination and phash to keep.
  if (cur->has_devicesentmessage() && cur->devicesentmessage().has_message()) {
    const auto& dsm = cur->devicesentmessage();
    Info.DeviceSentMeta = types::DeviceSentMeta{dsm.destinationjid(), dsm.phash()};
    cur = std::shared_ptr<const E2EMessage>(cur, &dsm.message());
  }
  if (Enter(cur, cur->has_ephemeralmessage(), cur->ephemeralmessage())) {
    IsEphemeral = true;
  }
  if (Enter(cur, cur->has_viewoncemessage(), cur->viewoncemessage())) {
    IsViewOnce = true;
  }
  // For example, an ephemeral wrapper around a view-once v2 one moves cur twice and sets
  // IsEphemeral, IsViewOnce and IsViewOnceV2.
  if (Enter(cur, cur->has_viewoncemessagev2(), cur->viewoncemessagev2())) {
    IsViewOnce = true;
    IsViewOnceV2 = true;
  }
  if (Enter(cur, cur->has_viewoncemessagev2extension(), cur->viewoncemessagev2extension())) {
    IsViewOnce = true;
    IsViewOnceV2 = true;
    IsViewOnceV2Extension = true;
  }
  if (Enter(cur, cur->has_lottiestickermessage(), cur->lottiestickermessage())) {
    IsLottieSticker = true;
  }
  if (Enter(cur, cur->has_documentwithcaptionmessage(), cur->documentwithcaptionmessage())) {
    IsDocumentWithCaption = true;
  }
  if (Enter(cur, cur->has_editedmessage(), cur->editedmessage())) {
    IsEdit = true;
  }
  Message = cur;
  return *this;
}

// Does not look inside wrappers, so callers should pass the unwrapped message.
std::string MessageText(const WAWebProtobufsE2E::Message& msg) {
  if (!msg.conversation().empty()) return msg.conversation();
  if (msg.has_extendedtextmessage()) return msg.extendedtextmessage().text();
  return "";
}

const WAConsumerApplication::ConsumerApplication* FBMessage::GetConsumerApplication() const {
  using Ptr = std::shared_ptr<const WAConsumerApplication::ConsumerApplication>;
  // get_if gives null when the variant holds another alternative, monostate included. The raw
  // pointer returned is borrowed from the shared_ptr in the event.
  if (auto p = std::get_if<Ptr>(&Message)) return p->get();
  return nullptr;
}

const WAArmadilloApplication::Armadillo* FBMessage::GetArmadillo() const {
  using Ptr = std::shared_ptr<const WAArmadilloApplication::Armadillo>;
  if (auto p = std::get_if<Ptr>(&Message)) return p->get();
  return nullptr;
}

}  // namespace events
