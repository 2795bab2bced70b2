// Asking the sender again for messages this device could not decrypt: the
// retry receipt (with fresh key material from the second attempt on), the
// delayed request to the account's own phone, and the phone's answer.
#include <fmt/format.h>

#include <limits>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/prekeys/prekeys.h"
#include "proto/WAAdv.pb.h"

namespace client {

namespace {

// Retry receipts per message id (counts 1 to 4).
constexpr int kMaxRetryReceipts = 4;

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
std::vector<uint8_t> BigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// An attribute missing from the source stays missing in the target instead of being set empty.
void CopyAttr(const binary::Node& from, binary::AttrMap& to, std::string_view name) {
  if (const binary::Value* v = from.Attrs.Find(name)) to.Set(std::string(name), *v);
}

}  // namespace

// Each call counts one attempt for the message id, and beyond the limit nothing is sent. The first
// attempt also starts the delayed request to the phone. Keys are added from the second attempt on,
// or at once when include_keys is set.
void ClientImpl::sendRetryReceipt(const util::Context& ctx, const binary::Node& node,
                                  const types::MessageInfo& info, bool include_keys) {
  const binary::Value* id_value = node.Attrs.Find("id");
  const std::string id = id_value && id_value->AsString() ? *id_value->AsString() : std::string();
  int64_t count_in_message = 0;
  const auto& children = node.GetChildren();
  // The sender's count is read only when "enc" is the sole child; otherwise it stays 0 and the
  // local count decides.
  if (children.size() == 1 && children[0].Tag == "enc") {
    count_in_message = children[0].AttrGetter().OptionalInt("count");
  }

  // Counted before sending, so an attempt that later fails to go out still uses up a number.
  const int retry_count = receiveState.retryReceipts.Next(id, count_in_message);
  if (retry_count > kMaxRetryReceipts) {
    Log->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  // Runs as a task because the request blocks for its whole delay. When the sender's own count
  // makes the first number here 2 or more, no phone request is started by this path.
  if (retry_count == 1) {
    auto shared = std::make_shared<const types::MessageInfo>(info);
    (void)submitTask([this, shared] { delayedRequestMessageFromPhone(*shared); });
  }

  // The receipt goes back where the message came from: its "from" becomes "to", while recipient
  // and participant keep their names.
  binary::AttrMap attrs{{"id", id}, {"type", "retry"}};
  if (const binary::Value* from = node.Attrs.Find("from")) attrs.Set("to", *from);
  CopyAttr(node, attrs, "recipient");
  CopyAttr(node, attrs, "participant");

  binary::AttrMap retry_attrs{{"count", retry_count}, {"id", id}};
  CopyAttr(node, retry_attrs, "t");
  retry_attrs.Set("v", 1);
  binary::Nodes content{binary::Node{"retry", std::move(retry_attrs), nullptr},
                        binary::Node{"registration", {}, BigEndian32(Store->RegistrationID)}};

  // Without a prekey the receipt still goes out, just without the "keys" node. A missing or
  // unserializable account identity ends the method before anything is sent.
  if (retry_count > 1 || include_keys) {
    auto key = Store->PreKeys ? Store->PreKeys->GenOnePreKey(ctx)
                              : util::Result<store::PreKey>(util::NewError("no prekey store"));
    if (!key.ok()) {
      Log->Errorf("Failed to get prekey for retry receipt: {}", key.error());
    } else {
      std::string account;
      if (!Store->Account) {
        Log->Errorf("Failed to marshal account info: {}", "the device has no account identity");
        return;
      }
      if (!Store->Account->SerializeToString(&account)) {
        Log->Errorf("Failed to marshal account info: {}", "protobuf serialization failed");
        return;
      }
      const auto& identity = Store->IdentityKey.Pub;
      // The fresh one-time prekey comes before the signed prekey; both are encoded by
      // preKeyToNode.
      content.push_back(binary::Node{
          "keys",
          {},
          binary::Nodes{
              binary::Node{"type", {}, std::vector<uint8_t>{0x05}},
              binary::Node{"identity", {}, std::vector<uint8_t>(identity.begin(), identity.end())},
              preKeyToNode(*key), preKeyToNode(Store->SignedPreKey),
              binary::Node{
                  "device-identity", {}, std::vector<uint8_t>(account.begin(), account.end())}}});
    }
  }

  binary::Node receipt{"receipt", std::move(attrs), std::move(content)};
  if (util::Error err = sendNode(receipt); !err.ok()) {
    Log->Errorf("Failed to send retry receipt for {}: {}", id, err);
  }
}

// ---- Requests to the own phone ----

void ClientImpl::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  if (!AutomaticMessageRerequestFromPhone || Messenger) return;
  util::Context wait = util::Context::WithCancel(lifetime());
  // One wait per message id: if another call already registered this id, it alone sends the
  // request.
  if (!receiveState.phoneRerequests.Start(info.ID, wait)) return;
  // The entry leaves the map before anything is logged, so whoever sees the
  // log line also sees the request gone.
  const auto forget = [&] { receiveState.phoneRerequests.Forget(info.ID); };
  // WaitFor returns true when the context was cancelled and false when the full delay passed.
  // Shutting down the client ends the wait as well, since the context derives from lifetime().
  if (wait.WaitFor(receiveState.phoneRerequestDelay.load())) {
    forget();
    Log->Debugf("Cancelled delayed request for message {} from phone", info.ID);
  } else {
    SendOptions opts;
    opts.Peer = true;
    // Sent under the same context and with the entry still registered, so a cancel that arrives
    // during the send reaches it too.
    auto [resp, err] =
        SendMessage(wait, Store->GetJID().ToNonAD(),
                    BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID), opts);
    forget();
    if (!err.ok()) {
      Log->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, err);
    } else {
      Log->Debugf("Requested message {} from phone", info.ID);
    }
  }
  wait.Cancel();
}

// Only signals the waiting task. The entry is removed by that task when it wakes, so
// hasPendingPhoneRerequest can stay true for a moment afterwards.
void ClientImpl::cancelDelayedRequestFromPhone(const std::string& id) {
  if (!AutomaticMessageRerequestFromPhone || Messenger) return;
  receiveState.phoneRerequests.Cancel(id);
}

// Ends the waits of all messages at once; each waiting task then removes its own entry.
void ClientImpl::clearDelayedMessageRequests() {
  receiveState.phoneRerequests.CancelAll();
}

bool ClientImpl::hasPendingPhoneRerequest(const std::string& id) {
  return receiveState.phoneRerequests.Has(id);
}

// ---- The phone's answer ----

void ClientImpl::handlePlaceholderResendResponse(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) {
  const std::string& req_id = response.stanzaid();
  const auto& items = response.peerdataoperationresult();
  Log->Debugf("Handling response to placeholder resend request {} with {} items", req_id,
              items.size());
  // Counts skipped items as well, so the number in a log line is the item's position in the
  // response, starting at 1. A bad item never stops the ones after it.
  int n = 0;
  for (const auto& item : items) {
    ++n;
    if (!item.has_placeholdermessageresendresponse()) {
      Log->Warnf("Missing response in item #{} of response to {}", n, req_id);
      continue;
    }
    auto web_msg = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    if (!web_msg->ParseFromString(item.placeholdermessageresendresponse().webmessageinfobytes())) {
      Log->Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", n,
                 req_id, "invalid protobuf");
      continue;
    }
    // The empty chat makes ParseWebMessage take the chat from the message key's remote JID.
    auto evt = ParseWebMessage(types::JID{}, *web_msg);
    if (!evt.ok()) {
      Log->Warnf("Failed to parse web message info in item #{} of response to {}: {}", n, req_id,
                 evt.error());
      continue;
    }
    // Ties the event to the request it answers; messages that arrive the normal way don't pass
    // through here.
    evt->UnavailableRequestID = req_id;
    dispatchEvent(*evt);
  }
}

// Builds a message event from a stored web message. An empty chat_in means the chat is read from
// the key. It fails when the chat or sender can't be determined, while an unreadable comment
// parent is tolerated.
util::Result<events::Message> ClientImpl::ParseWebMessage(
    const types::JID& chat_in, const WAWebProtobufsWeb::WebMessageInfo& web_msg) {
  types::JID chat = chat_in;
  const auto& key = web_msg.key();
  if (chat.IsEmpty()) {
    auto parsed = types::ParseJID(key.remotejid());
    if (!parsed.ok()) {
      return util::Wrap(parsed.error(), "no chat JID provided and failed to parse remote JID");
    }
    chat = *parsed;
  }
  types::MessageInfo info;
  info.Chat = chat;
  info.IsFromMe = key.fromme();
  info.IsGroup = chat.Server == types::kGroupServer;
  info.ID = key.id();
  info.PushName = web_msg.pushname();
  const uint64_t seconds = web_msg.messagetimestamp();
  // The timestamp is unsigned, and a value above the int64 maximum would turn negative in the
  // cast, so it becomes the latest representable time instead.
  info.Timestamp = seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? types::Time::max()
                       : types::TimeFromUnix(static_cast<int64_t>(seconds));

  // In direct chats and newsletters the chat itself is the sender. Elsewhere, as in groups, a
  // participant is required, and the one on the message wins over the one in its key.
  if (info.IsFromMe) {
    auto own = Store->GetID();
    if (!own) return util::NewError("the store doesn't contain a device JID");
    info.Sender = own->ToNonAD();
  } else if (chat.Server == types::kDefaultUserServer || chat.Server == types::kHiddenUserServer ||
             chat.Server == types::kNewsletterServer) {
    info.Sender = chat;
  } else {
    const std::string& participant =
        !web_msg.participant().empty() ? web_msg.participant() : key.participant();
    if (participant.empty()) return util::NewError("couldn't find sender of message {}", info.ID);
    auto sender = types::ParseJID(participant);
    if (!sender.ok()) {
      return util::NewError("failed to parse sender of message {}: {}", info.ID, sender.error());
    }
    info.Sender = *sender;
  }

  if (web_msg.has_commentmetadata() && web_msg.commentmetadata().has_commentparentkey()) {
    const auto& parent = web_msg.commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    // If the parent's participant doesn't parse, the thread id is kept and only its sender stays
    // unset.
    if (auto sender = types::ParseJID(parent.participant()); sender.ok()) {
      info.MsgMetaInfo.ThreadMessageSenderJID = *sender;
    }
  }

  events::Message evt;
  evt.Info = std::move(info);
  // The event owns a copy, so it doesn't depend on how long the caller keeps web_msg.
  auto source = std::make_shared<const WAWebProtobufsWeb::WebMessageInfo>(web_msg);
  // Shares ownership with the source, so Message stays valid with either.
  evt.RawMessage = std::shared_ptr<const WAWebProtobufsE2E::Message>(source, &source->message());
  evt.SourceWebMsg = source;
  evt.UnwrapRaw();
  // An edit is reported under the id of the message it changes, with the new content as the
  // message. The new pointer shares ownership with the old Message, which keeps the enclosing
  // protobuf alive while pointing at its inner part.
  if (evt.Message && evt.Message->has_protocolmessage() &&
      evt.Message->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    const auto& proto = evt.Message->protocolmessage();
    evt.Info.ID = proto.key().id();
    evt.Message =
        std::shared_ptr<const WAWebProtobufsE2E::Message>(evt.Message, &proto.editedmessage());
  }
  return evt;
}

// ---- Bookkeeping ----

int RetryReceiptCounter::Next(const std::string& id, int64_t count_in_message) {
  std::lock_guard<std::mutex> lk(mu_);
  // The sender's count is 64 bits from outside: compared, never narrowed.
  // The entry stops at the first number refused, however often the message
  // fails after that.
  constexpr int kRefused = kMaxRetryReceipts + 1;
  // A new id starts at 0, which marks the first failure. Repeated calls with no sender count give
  // 1, 2, 3, 4, 5, 5. A first call with sender count 2 gives 3, and one with 4 or more gives 5,
  // which the caller refuses. Once the entry is above 0 the sender's count is ignored.
  int& entry = counts_[id];
  if (entry == 0 && count_in_message > 0) {
    entry = count_in_message >= kMaxRetryReceipts ? kRefused
                                                  : static_cast<int>(count_in_message) + 1;
  } else if (entry < kRefused) {
    ++entry;
  }
  return entry;
}

bool PhoneRerequests::Start(const std::string& id, const util::Context& wait) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // emplace leaves an existing entry alone, so the earlier request keeps its own context and can
  // still be cancelled.
  return waits_.emplace(id, wait).second;
}

void PhoneRerequests::Forget(const std::string& id) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  waits_.erase(id);
}

void PhoneRerequests::Cancel(const std::string& id) const {
  // A shared lock is enough because the map isn't changed, only the context is signalled. An id
  // with no entry is ignored.
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (auto it = waits_.find(id); it != waits_.end()) it->second.Cancel();
}

void PhoneRerequests::CancelAll() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  for (const auto& [id, wait] : waits_) wait.Cancel();
}

bool PhoneRerequests::Has(const std::string& id) const {
  // True from Start until Forget, which includes the time the request is being sent.
  std::shared_lock<std::shared_mutex> lk(mu_);
  return waits_.count(id) > 0;
}

}  // namespace client
