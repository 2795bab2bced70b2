// What follows a successful decryption: message secrets, sender keys,
// protocol messages from the account's own devices, and the Message event.
#include <fmt/format.h>

#include "client/client_impl.h"
#include "store/signal_session.h"
#include "types/events/identity.h"

namespace client {

// Carries a decrypted message through its side effects and then hands it to the application as an
// events::Message. processProtocolParts comes first: it stores the message secret, feeds a sender
// key distribution to the Signal store and passes a protocol message on to its handler. Store
// writes run inline, while receipts and the key share and resend handling are queued with
// submitTask. Failures along the way are logged and not returned, so they don't hold back the
// Message event. updatePushName and updateBusinessName stand apart from this path and dispatch an
// event only when the store reports a changed name.
void ClientImpl::handleDecryptedMessage(const util::Context& ctx, const types::MessageInfo& info,
                                        std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                                        int retry_count) {
  // Has to run before msg is moved into the event below, and it lets the sender key be stored
  // before a handler sees the message.
  processProtocolParts(ctx, info, *msg);
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = std::move(msg);
  evt.RetryCount = retry_count;
  evt.UnwrapRaw();
  dispatchEvent(evt);
}

void ClientImpl::processProtocolParts(const util::Context& ctx, const types::MessageInfo& info,
                                      const WAWebProtobufsE2E::Message& outer) {
  // The secret is read from the outer message, whereas the sender key and protocol message below
  // come from the inner one when there is a device-sent wrapper.
  storeMessageSecret(ctx, info, outer);
  const WAWebProtobufsE2E::Message* msg = &outer;
  // A message sent by another device of the account arrives wrapped. The pointer then refers into
  // outer, so it is valid only as long as outer is.
  if (outer.has_devicesentmessage() && outer.devicesentmessage().has_message()) {
    msg = &outer.devicesentmessage().message();
  }
  if (msg->has_senderkeydistributionmessage()) {
    if (!info.IsGroup) {
      // Only the key is dropped here; a protocol message in the same payload is still handled
      // below.
      Log->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender);
    } else {
      // The key is filed under the hidden-server address when the sender came with a
      // default-server address and a hidden-server alternative. In the other combinations,
      // including an empty SenderAlt, Sender itself is used.
      types::JID enc_identity = info.Sender;
      if (info.Sender.Server == types::kDefaultUserServer &&
          info.SenderAlt.Server == types::kHiddenUserServer) {
        enc_identity = info.SenderAlt;
      }
      handleSenderKeyDistributionMessage(
          ctx, info.Chat, enc_identity,
          msg->senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    }
  }
  if (msg->has_protocolmessage()) handleProtocolMessage(ctx, info, *msg);
}

// The record name pairs the chat with the sender's Signal address, so one sender has a separate
// record in each group. Errors end in the log, and the caller carries on with the message.
void ClientImpl::handleSenderKeyDistributionMessage(const util::Context& ctx,
                                                    const types::JID& chat, const types::JID& from,
                                                    const std::string& axolotl) {
  const store::SenderKeyName name{chat.String(), from.SignalAddress()};
  // A view into axolotl without a copy, valid only while that string lives.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(axolotl.data()), axolotl.size());
  util::Error err = store::sig::ProcessSenderKeyDistribution(ctx, *Store, name, bytes);
  if (!err.ok()) {
    // The library reports parse failures with the parse text of the Signal
    // glue; everything else failed while processing.
    if (err.Message().starts_with("failed to parse")) {
      // The prefix test depends on the wording of the error. It selects the log line only; both
      // branches leave the function the same way.
      Log->Errorf("Failed to parse sender key distribution message from {} for {}: {}", from, chat,
                  err);
    } else {
      Log->Errorf("Failed to process sender key distribution message from {} for {}: {}", from,
                  chat, err);
    }
    return;
  }
  Log->Debugf("Processed sender key distribution message from {} in {}",
              from.SignalAddress().String(), chat.String());
}

// The conditions are independent, not alternatives: a history sync notification from the own
// account in category "peer" queues both a "hist_sync" and a "peer_msg" receipt. The first three
// need IsFromMe, so that other users can't trigger them; the last looks at the category alone.
void ClientImpl::handleProtocolMessage(const util::Context& ctx, const types::MessageInfo& info,
                                       const WAWebProtobufsE2E::Message& msg) {
  const auto& proto = msg.protocolmessage();
  if (proto.has_historysyncnotification() && info.IsFromMe) {
    // The hook runs inline, before the receipt is queued, and gets references into the message.
    // The receipt is sent even when no hook is set.
    if (receiveState.historySyncNotificationHook)
      receiveState.historySyncNotificationHook(info, proto.historysyncnotification());
    // The ID is copied because info is only a reference and may be gone when the task runs.
    const std::string id = info.ID;
    (void)submitTask([this, id] { sendProtocolMessageReceipt(id, "hist_sync"); });
  }
  if (proto.has_peerdataoperationrequestresponsemessage() && info.IsFromMe &&
      proto.peerdataoperationrequestresponsemessage().peerdataoperationrequesttype() ==
          WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND) {
    // The task can outlive msg, so it shares ownership of a copy of the response.
    auto shared = std::make_shared<WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage>(
        proto.peerdataoperationrequestresponsemessage());
    (void)submitTask([this, shared] { handlePlaceholderResendResponse(*shared); });
  }
  // The hook is tested here but called later through this, so it has to stay set until the queued
  // task has run.
  if (proto.has_appstatesynckeyshare() && info.IsFromMe && receiveState.appStateSyncKeyShareHook) {
    auto share =
        std::make_shared<WAWebProtobufsE2E::AppStateSyncKeyShare>(proto.appstatesynckeyshare());
    (void)submitTask([this, share] { receiveState.appStateSyncKeyShareHook(*share); });
  }
  if (info.Category == "peer") {
    const std::string id = info.ID;
    (void)submitTask([this, id] { sendProtocolMessageReceipt(id, "peer_msg"); });
  }
}

// Addresses the receipt to the account's own user on the legacy server. Without a message ID or a
// stored own ID there is nothing to acknowledge or nobody to address, and it returns silently.
void ClientImpl::sendProtocolMessageReceipt(const std::string& id, const std::string& type) {
  auto own = Store->GetID();
  if (id.empty() || !own) return;
  binary::Node node{
      "receipt",
      {{"id", id}, {"type", type}, {"to", types::NewJID(own->User, types::kLegacyUserServer)}},
      nullptr};
  if (util::Error err = sendNode(node); !err.ok()) {
    Log->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, err);
  }
}

void ClientImpl::storeMessageSecret(const util::Context& ctx, const types::MessageInfo& info,
                                    const WAWebProtobufsE2E::Message& msg) {
  // An absent context info reads as the protobuf default, so a message without a secret gives an
  // empty string and is skipped below.
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty() || !Store->MsgSecrets) return;
  store::Bytes bytes(secret.begin(), secret.end());
  if (util::Error err =
          Store->MsgSecrets->PutMessageSecret(ctx, info.Chat, info.Sender, info.ID, bytes);
      !err.ok()) {
    Log->Errorf("Failed to store message secret key for {}: {}", info.ID, err);
    return;
  }
  Log->Debugf("Stored message secret key for {}", info.ID);
}

void ClientImpl::updatePushName(const util::Context& ctx, const types::JID& user,
                                std::shared_ptr<const types::MessageInfo> info,
                                const std::string& name) {
  if (!Store->Contacts) return;
  // Dropping the device part makes all devices of a user share one contact entry.
  const types::JID jid = user.ToNonAD();
  auto change = Store->Contacts->PutPushName(ctx, jid, name);
  if (!change.ok()) {
    Log->Errorf("Failed to save push name of {} in device store: {}", jid, change.error());
    return;
  }
  // An unchanged name ends here, so repeated messages under the same name don't each raise an
  // event.
  if (!change->Changed) return;
  Log->Debugf("Push name of {} changed from {} to {}, dispatching event", jid, change->Previous,
              name);
  events::PushName evt;
  evt.JID = jid;
  evt.Message = std::move(info);
  evt.OldPushName = change->Previous;
  evt.NewPushName = name;
  dispatchEvent(evt);
}

// Works like updatePushName, except that the address is stored as passed in, device part included.
void ClientImpl::updateBusinessName(const util::Context& ctx, const types::JID& user,
                                    std::shared_ptr<const types::MessageInfo> info,
                                    const std::string& name) {
  if (!Store->Contacts) return;
  auto change = Store->Contacts->PutBusinessName(ctx, user, name);
  if (!change.ok()) {
    Log->Errorf("Failed to save business name of {} in device store: {}", user, change.error());
    return;
  }
  if (!change->Changed) return;
  Log->Debugf("Business name of {} changed from {} to {}, dispatching event", user,
              change->Previous, name);
  events::BusinessName evt;
  evt.JID = user;
  evt.Message = std::move(info);
  evt.OldBusinessName = change->Previous;
  evt.NewBusinessName = name;
  dispatchEvent(evt);
}

}  // namespace client
