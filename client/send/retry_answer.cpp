// Answering a device that could not decrypt a message this client sent:
// find the message, decide whether the session with that device must be
// rebuilt, encrypt it once more for that device alone and send it marked
// with the retry count. A counter per device and message stops retry loops.
#include <fmt/format.h>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/dispatch/request.h"
#include "client/send/message_attrs.h"
#include "client/prekeys/prekeys.h"
#include "store/signal_session.h"

namespace client {

namespace {

// The tenth retry receipt from one device for one message is not answered.
constexpr int kMaxIncomingRetries = 10;
// A session rebuilt on our own initiative is not rebuilt again this soon.
constexpr auto kRecreateSessionTimeout = std::chrono::hours(1);

// An attribute missing from `from` leaves `to` unchanged.
void CopyAttr(const binary::Node& from, binary::AttrMap& to, std::string_view name) {
  if (const binary::Value* v = from.Attrs.Find(name)) to.Set(std::string(name), *v);
}

}  // namespace

// Asks the ring of recent messages first and the GetMessageForRetry callback second, if one is
// set. The result is the caller's own copy, which handleRetryReceipt goes on to change.
util::Result<WAWebProtobufsE2E::Message> ClientImpl::getMessageForRetry(
    const util::Context&, const events::Receipt& receipt, const std::string& id) {
  if (auto msg = sendState.recentMessages.Get(receipt.Chat, id)) {
    Log->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}",
                receipt.Chat, id, receipt.Sender);
    return std::move(*msg);
  }
  if (GetMessageForRetry) {
    if (auto msg = GetMessageForRetry(receipt.Sender, receipt.Chat, id)) {
      Log->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}",
                  receipt.Chat, id, receipt.Sender);
      return *msg;
    }
  }
  return util::NewError("couldn't find message {}", id);
}

// A missing session is rebuilt whatever the count. With a session, count 1 refuses; count 2
// refuses if the last rebuild was 30 minutes ago and agrees if it was 61 minutes ago or not
// recorded. A failed session lookup refuses as well. The time is recorded with the decision,
// before keys are fetched, so a failed fetch still starts the hour.
std::pair<std::string, bool> ClientImpl::shouldRecreateSession(const util::Context& ctx,
                                                               int retry_count,
                                                               const types::JID& jid) {
  std::string reason;
  const auto now = std::chrono::system_clock::now();
  const bool recreate = sendState.retryAnswers.RecordRecreation(
      jid,
      [&](std::optional<RetryAnswerBook::Clock::time_point> last) {
        auto has = Store->ContainsSession(ctx, jid.SignalAddress());
        if (!has.ok()) return false;
        if (!*has) {
          reason = "we don't have a Signal session with them";
          return true;
        }
        if (retry_count < 2) return false;
        if (!last || *last + kRecreateSessionTimeout < now) {
          reason = "retry count > 1 and over an hour since last recreation";
          return true;
        }
        return false;
      },
      now);
  if (!recreate) reason.clear();
  return {reason, recreate};
}

// Finds the message, adapts it to a group or an own device, settles which session to use, then
// encrypts and sends to the one device. Dropping the request at the retry limit or by the callback
// returns success, while a failure to find, encrypt or send returns an error.
util::Error ClientImpl::handleRetryReceipt(const util::Context& ctx, const events::Receipt& receipt,
                                           const binary::Node& node) {
  auto retry_child = node.GetOptionalChildByTag("retry");
  if (!retry_child) return NewElementMissingError("retry", "retry receipt");
  auto ag = retry_child->AttrGetter();
  const std::string id = ag.String("id");
  const int64_t timestamp = ag.Int64("t");
  const int retry_count = static_cast<int>(ag.Int("count"));
  // One check covers the three reads above, so none of the values is used before it.
  if (!ag.OK()) return ag.Error();

  auto found = getMessageForRetry(ctx, receipt, id);
  if (!found.ok()) return found.error();
  WAWebProtobufsE2E::Message msg = std::move(found).value();

  // Counted after the message was found, so requests for unknown messages don't add to it. This
  // count is kept here and is separate from the "count" the device reports: requests 1 to 9 go on
  // and the tenth is dropped.
  const int internal_counter = sendState.retryAnswers.CountRequest(receipt.Sender, id);
  if (internal_counter >= kMaxIncomingRetries) {
    Log->Warnf("Dropping retry request from {} for {}: internal retry counter is {}",
               receipt.Sender, id, internal_counter);
    return {};
  }

  if (receipt.IsGroup) {
    // The sender key is looked up by the chat and this account's own LID address.
    const store::SenderKeyName name{receipt.Chat.String(), Store->GetLID().SignalAddress()};
    auto distribution = store::sig::CreateSenderKeyDistribution(ctx, *Store, name);
    if (!distribution.ok()) {
      // The answer goes out without it; the device may still hold the key.
      Log->Warnf(
          "Failed to create sender key distribution message to include in retry of {} in {} to "
          "{}: {}",
          id, receipt.Chat, receipt.Sender, distribution.error());
    } else {
      // Set on the message itself, so the new key distribution travels inside the same ciphertext
      // as the content.
      auto* skdm = msg.mutable_senderkeydistributionmessage();
      skdm->set_groupid(receipt.Chat.String());
      skdm->set_axolotlsenderkeydistributionmessage(
          std::string(distribution->begin(), distribution->end()));
      // The recorded message keeps the distribution for later answers.
      sendState.recentMessages.Replace(receipt.Chat, id, msg);
    }
  } else if (receipt.IsFromMe) {
    // The request comes from another device of this account, so the message is wrapped with its
    // destination chat, as marshalMessage does for own devices.
    WAWebProtobufsE2E::Message wrapped;
    auto* dsm = wrapped.mutable_devicesentmessage();
    dsm->set_destinationjid(receipt.Chat.String());
    *dsm->mutable_message() = std::move(msg);
    msg = std::move(wrapped);
  }

  // Asked before the message is encoded and before the session with the device is touched, so a
  // refusal sends nothing.
  if (PreRetryCallback && !PreRetryCallback(receipt, id, retry_count, msg)) {
    Log->Debugf("Cancelled retry receipt in PreRetryCallback");
    return {};
  }

  std::vector<uint8_t> plaintext(msg.ByteSizeLong());
  if (!plaintext.empty() &&
      !msg.SerializeToArray(plaintext.data(), static_cast<int>(plaintext.size()))) {
    return util::Wrap(util::Error::New("protobuf serialization failed"),
                      "failed to marshal message");
  }

  // The session lives under the identity messages are encrypted for: a
  // sender mapped to a hidden-user id has its session moved there (by the
  // sends, and here), so the decision to rebuild it looks there too.
  types::JID encryption_identity = receipt.Sender;
  if (receipt.Sender.Server == types::kDefaultUserServer && Store->LIDs) {
    auto lid = Store->LIDs->GetLIDForPN(ctx, receipt.Sender);
    if (!lid.ok()) {
      Log->Warnf("Failed to get LID for {}: {}", receipt.Sender, lid.error());
    } else if (!lid->IsEmpty()) {
      // Must come before shouldRecreateSession, which looks under the LID and would otherwise
      // report a session still stored under the phone number as missing.
      migrateSessionStore(ctx, receipt.Sender, *lid);
      encryption_identity = *lid;
    }
  }

  // Stays empty when the stored session is to be used as it is.
  std::optional<store::sig::PreKeyBundle> bundle;
  // A bundle sent with the receipt takes precedence. shouldRecreateSession is then not called, so
  // no rebuild time is recorded.
  if (node.GetOptionalChildByTag("keys")) {
    auto read = nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!read.ok())
      return util::Wrap(read.error(), "failed to read prekey bundle in retry receipt");
    bundle = std::move(read).value();
  } else if (auto [reason, recreate] = shouldRecreateSession(ctx, retry_count, encryption_identity);
             recreate) {
    Log->Debugf(
        "Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
        receipt.Sender, reason);
    // Keys are requested for the JID the receipt came from, though the session is built under
    // encryption_identity.
    auto fetched = fetchPreKeys(*this, ctx, {receipt.Sender});
    if (!fetched.ok()) return fetched.error();
    auto it = fetched->find(receipt.Sender);
    // Covers an answer without this device and an entry with neither bundle nor error; an entry
    // with an error is reported below with its cause.
    if (it == fetched->end() || (!it->second.bundle && it->second.err.ok())) {
      return util::NewError("didn't get prekey bundle for {} (response size: {})", receipt.Sender,
                            fetched->size());
    }
    if (!it->second.err.ok()) return util::Wrap(it->second.err, "failed to fetch prekeys");
    bundle = it->second.bundle;
  }

  binary::AttrMap enc_attrs;
  if (std::string media = getMediaTypeFromMessage(msg); !media.empty())
    enc_attrs.Set("mediatype", media);
  const std::string msg_type = getTypeFromMessage(msg);

  // Unlike encryptMessageForDevices, a missing session isn't followed by a prekey fetch here: the
  // error ends the answer.
  auto enc = encryptMessageForDevice(ctx, plaintext, encryption_identity,
                                     bundle ? &*bundle : nullptr, enc_attrs);
  if (!enc.ok()) return util::Wrap(enc.error(), "failed to encrypt message for retry");
  // Echoes the count the device reported, not the internal counter.
  enc->node.Attrs.Set("count", retry_count);

  binary::AttrMap attrs{{"type", msg_type}, {"id", id}, {"t", timestamp}};
  // The answer goes back to the address the receipt came from.
  if (const binary::Value* from = node.Attrs.Find("from")) attrs.Set("to", *from);
  if (!receipt.IsGroup) attrs.Set("device_fanout", false);
  CopyAttr(node, attrs, "participant");
  CopyAttr(node, attrs, "recipient");
  CopyAttr(node, attrs, "edit");

  // The attributes are passed here before the next line moves them into the answer. Moving
  // enc->node leaves enc->isPreKey readable in the same call.
  binary::Nodes content = getMessageContent(std::move(enc->node), msg, attrs, enc->isPreKey, {});
  binary::Node answer{"message", std::move(attrs), std::move(content)};
  if (util::Error err = sendNode(answer); !err.ok()) {
    return util::Wrap(err, "failed to send retry message");
  }
  Log->Debugf("Sent retry #{} for {}/{} to {}", retry_count, receipt.Chat, id, receipt.Sender);
  return {};
}

}  // namespace client
