// Acknowledgements, delivery receipts and incoming receipts.
#include "client/receive/receipts.h"

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/dispatch/request.h"
#include "types/bot_jids.h"

namespace client {

// Builds the answers to delivered nodes and turns incoming receipts into events. The builders and
// parseReceipt work only on their arguments, while the client methods add sending, logging and
// dispatch. handleReceipt arranges the acknowledgement first, parses and dispatches the receipt,
// and calls the arranged function last. A grouped receipt takes a side path, reaching the
// dispatcher one reader at a time through the callback.
binary::Node buildAckNode(const binary::Node& node) {
  binary::AttrMap attrs;
  attrs.Set("class", node.Tag);
  if (const auto* id = node.Attrs.Find("id")) attrs.Set("id", *id);
  if (const auto* from = node.Attrs.Find("from")) attrs.Set("to", *from);
  if (const auto* participant = node.Attrs.Find("participant"))
    attrs.Set("participant", *participant);
  if (const auto* recipient = node.Attrs.Find("recipient")) {
    binary::Value value = *recipient;
    // Only message acks translate a bot recipient, through BotJIDMap. A bot missing from the map,
    // or a value that isn't a JID, is echoed unchanged.
    if (node.Tag == "message") {
      if (const types::JID* jid = recipient->AsJID(); jid && jid->Server == types::kBotServer) {
        const auto& bots = types::BotJIDMap();
        if (auto it = bots.find(*jid); it != bots.end()) value = it->second;
      }
    }
    attrs.Set("recipient", std::move(value));
  }
  // A receipt of type "read" is acked with type "read"; a message's type is left out of its ack.
  if (node.Tag != "message") {
    if (const auto* type = node.Attrs.Find("type")) attrs.Set("type", *type);
  }
  return binary::Node{"ack", std::move(attrs), nullptr};
}

// Own messages and group messages are answered to the chat, others to the sender. An own message
// in a direct chat gets type "sender", to = Chat and recipient = Sender. Someone else's group
// message gets "inactive", to = Chat and participant = Sender. Group takes precedence, so an own
// group message has a participant and no recipient.
binary::Node buildMessageReceiptNode(const types::MessageInfo& info) {
  binary::AttrMap attrs;
  attrs.Set("id", info.ID);
  attrs.Set("type", info.IsFromMe ? "sender" : "inactive");
  if (info.IsFromMe || info.IsGroup) {
    attrs.Set("to", info.Chat);
  } else {
    attrs.Set("to", info.Sender);
  }
  if (info.IsGroup) {
    attrs.Set("participant", info.Sender);
  } else if (info.IsFromMe) {
    attrs.Set("recipient", info.Sender);
  }
  return binary::Node{"receipt", std::move(attrs), nullptr};
}

namespace {

void handleGroupedReceipt(const events::Receipt& tmpl, const binary::Node& participants,
                          const util::LoggerPtr& log,
                          const std::function<void(events::Receipt)>& on_grouped) {
  auto pag = participants.AttrGetter();
  std::string key = pag.String("key");
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      log->Warnf("Unexpected node in grouped receipt participants: {}", child.XMLString());
      continue;
    }
    // Each reader starts from a fresh copy of the template, so chat and type carry over but
    // nothing from the previous reader does. An entry that fails to parse is skipped and the rest
    // still go out.
    events::Receipt receipt = tmpl;
    receipt.MessageIDs = {key};
    auto ag = child.AttrGetter();
    receipt.Timestamp = ag.UnixTime("t");
    receipt.Sender = ag.JID("jid");
    if (!ag.OK()) {
      log->Warnf("Failed to parse user node {} in grouped receipt: {}", child.XMLString(),
                 ag.Error());
      continue;
    }
    on_grouped(std::move(receipt));
  }
}

}  // namespace

util::Result<std::optional<events::Receipt>> parseReceipt(
    const binary::Node& node, const OwnIdentities& own, const util::LoggerPtr& log,
    const std::function<void(events::Receipt)>& on_grouped) {
  auto [source, err] = parseMessageSource(node, false, own);
  if (!err.ok()) return err;
  events::Receipt receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = types::ReceiptType(ag.OptionalString("type"));
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  // A group receipt without a sender is the grouped form. Its readers have gone to on_grouped by
  // the time this returns, so the empty optional means success with nothing left to dispatch.
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    auto groups = node.GetChildrenByTag("participants");
    if (groups.empty()) return NewElementMissingError("participants", "grouped receipt");
    for (const auto& participants : groups) {
      handleGroupedReceipt(receipt, participants, log, on_grouped);
    }
    return std::optional<events::Receipt>{};
  }
  std::string main_id = ag.String("id");
  if (!ag.OK()) {
    return util::NewError("failed to parse read receipt attrs: {}", ag.Error());
  }
  // The node's own id comes first, then those of the list: id "A" with items "B" and "C" gives A,
  // B, C. Items without a string id are passed over.
  receipt.MessageIDs = {main_id};
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      const binary::Value* id = item.Attrs.Find("id");
      if (id != nullptr && id->AsString()) receipt.MessageIDs.push_back(*id->AsString());
    }
  }
  return std::optional<events::Receipt>{std::move(receipt)};
}

// ---- The client's side ----

OwnIdentities ClientImpl::ownIdentities() const {
  return OwnIdentities{Store->GetID(), Store->GetLID()};
}

void ClientImpl::sendAck(const binary::Node& node) {
  util::Error err = sendNode(buildAckNode(node));
  if (!err.ok()) {
    const binary::Value* id = node.Attrs.Find("id");
    Log->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag,
               id && id->AsString() ? *id->AsString() : std::string(), err);
  }
}

// Callers must run the returned function once the node is handled. With SynchronousAck it sends
// the ack at that moment; otherwise the ack is queued here and the function does nothing. If the
// queue refuses the task, the ack is sent on the calling thread.
std::function<void()> ClientImpl::maybeDeferredAck(const binary::Node& node) {
  if (SynchronousAck) {
    return [this, node] { sendAck(node); };
  }
  auto copy = std::make_shared<binary::Node>(node);
  if (!submitTask([this, copy] { sendAck(*copy); })) sendAck(node);
  return [] {};
}

void ClientImpl::sendMessageReceipt(const types::MessageInfo& info) {
  util::Error err = sendNode(buildMessageReceiptNode(info));
  if (!err.ok()) Log->Warnf("Failed to send receipt for {}: {}", info.ID, err);
}

void ClientImpl::handleReceipt(const binary::Node& node) {
  auto finish = maybeDeferredAck(node);
  auto receipt = parseReceipt(node, ownIdentities(), Log, [this](events::Receipt grouped) {
    dispatchEventAsync(std::make_shared<const events::Receipt>(std::move(grouped)));
  });
  if (!receipt.ok()) {
    Log->Warnf("Failed to parse receipt: {}", receipt.error());
  } else if (receipt->has_value()) {
    const events::Receipt& evt = **receipt;
    // The retry work runs as a task that can outlast this call, hence the copies of receipt and
    // node. MessageIDs.front() exists because parseReceipt puts the main id there.
    if (evt.Type == types::kReceiptTypeRetry) {
      auto copy = std::make_shared<std::pair<events::Receipt, binary::Node>>(evt, node);
      (void)submitTask([this, copy] {
        util::Error err = handleRetryReceipt(lifetime(), copy->first, copy->second);
        if (!err.ok()) {
          Log->Errorf("Failed to handle retry receipt for {}/{} from {}: {}",
                      copy->first.Chat.String(), copy->first.MessageIDs.front(),
                      copy->first.Sender.String(), err);
        }
      });
    }
    dispatchEvent(evt);
  }
  // Reached after a parse failure too, so an unreadable receipt is still acknowledged.
  finish();
}

}  // namespace client
