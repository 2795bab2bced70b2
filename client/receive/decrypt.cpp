// The incoming message pipeline: from a "message" node to decrypted
// payloads handed to the decrypted-message processing, with the
// acknowledgement, the delivery receipt and the outcomes of failures.
//
// This folder, client/receive/, is everything an incoming message goes
// through: where it came from, decryption, acknowledgements and receipts,
// message secrets, version-3 payloads, history secrets and the retry
// receipts we send for what we could not read.
#include "client/receive/decrypt.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/receive/receipts.h"
#include "store/signal_ref.h"
#include "store/signal_session.h"
#include "util/crypto.h"
#include "util/format.h"

namespace client {

// The last byte n states the padding length, and the last n bytes must all equal n: an ending of
// 03 03 03 is valid, 01 03 03 is not. A last byte of 0 passes, as there is nothing to compare.
bool isValidPadding(std::span<const uint8_t> plaintext) {
  if (plaintext.empty()) return false;
  const uint8_t n = plaintext.back();
  // Keeps the start index from wrapping below zero: 5 bytes ending in 09 are refused here.
  if (n > plaintext.size()) return false;
  for (size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return false;
  }
  return true;
}

// Version 3 plaintext is returned untouched; all other versions must end in valid padding. Ten
// bytes ending in 04 04 04 04 come back as six.
util::Result<std::vector<uint8_t>> unpadMessage(std::vector<uint8_t> plaintext, int version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return util::NewError("plaintext is empty");
  if (!isValidPadding(plaintext)) return util::NewError("plaintext doesn't have expected padding");
  plaintext.resize(plaintext.size() - plaintext.back());
  return plaintext;
}

// decryptMessages matches this value to tell a repeated delivery from a real failure.
const util::Error& ErrBufferedEventAlreadyProcessed() {
  static const util::Error e = util::Error::New("event was already processed");
  return e;
}

namespace {

const binary::Bytes* ByteContent(const binary::Node& node) { return node.Content.AsBytes(); }

// Empty when "type" is missing or not a string; decryptMessages skips such a child.
std::string EncType(const binary::Node& enc) {
  const binary::Value* v = enc.Attrs.Find("type");
  return v && v->AsString() ? *v->AsString() : std::string();
}

// Parses a one-to-one payload only, so that parse failures and decryption
// failures are told apart.
util::Error CheckParse(const store::sig::Ciphertext& message) {
  // The parsed object is dropped and only the return code counts. The decryption that follows
  // starts again from the raw bytes.
  int rc = 0;
  if (message.Type == store::sig::MessageType::kPreKey) {
    store::sig::PreKeySignalMessage msg;
    rc = pre_key_signal_message_deserialize(msg.out(), message.Data.data(), message.Data.size(),
                                            store::sig::GlobalContext());
  } else {
    store::sig::SignalMessage msg;
    rc = signal_message_deserialize(msg.out(), message.Data.data(), message.Data.size(),
                                    store::sig::GlobalContext());
  }
  if (rc != 0) return store::sig::CodeError(rc, "invalid message");
  return {};
}

util::Error CheckParseGroup(std::span<const uint8_t> data) {
  store::sig::SenderKeyMessage msg;
  int rc = sender_key_message_deserialize(msg.out(), data.data(), data.size(),
                                          store::sig::GlobalContext());
  if (rc != 0) return store::sig::CodeError(rc, "invalid message");
  return {};
}


// The handled messages whose plaintext is still stored, with the
// acknowledgements that wait for its clear.
struct PendingClears {
  // The two lists are taken and put back together, because an acknowledgement in acks waits for
  // the hashes that were pending when it was queued.
  std::vector<store::Hash32> hashes;
  std::vector<std::function<void()>> acks;
};

// Swapping empties the shared lists in one step under the lock, so the store can be written
// afterwards without holding it. The caller now owns the entries and must either finish or return
// them.
PendingClears TakePendingClears(ReceiveState& state) {
  PendingClears out;
  std::lock_guard<std::mutex> lk(state.bufferClearLock);
  out.hashes.swap(state.handledUncleared);
  out.acks.swap(state.acksAfterClear);
  return out;
}

// Puts clears back in front, after the transaction that carried them
// rolled back.
void ReturnPendingClears(ReceiveState& state, PendingClears pending) {
  // Other entries may have been queued while the transaction ran. Inserting in front keeps the
  // older ones, and their acknowledgements, ahead of those.
  std::lock_guard<std::mutex> lk(state.bufferClearLock);
  state.handledUncleared.insert(state.handledUncleared.begin(), pending.hashes.begin(),
                                pending.hashes.end());
  state.acksAfterClear.insert(state.acksAfterClear.begin(),
                              std::make_move_iterator(pending.acks.begin()),
                              std::make_move_iterator(pending.acks.end()));
}

util::Error ClearAll(store::EventBuffer& buffer, const util::Context& txn,
                     const std::vector<store::Hash32>& hashes) {
  // Stops at the first failure, so one error stands for the whole batch.
  for (const auto& h : hashes) {
    if (util::Error err = buffer.ClearBufferedEventPlaintext(txn, h); !err.ok()) return err;
  }
  return {};
}

// Logs the stored (or failed) clears, then sends the acknowledgements that
// waited for them. A failed clear still lets them go: the message was
// handled, and a copy delivered again finds its plaintext and is dispatched
// again, as with no buffer at all.
void FinishPendingClears(const util::LoggerPtr& log, PendingClears& pending,
                         const util::Error& err) {
  // The batch has a single outcome, so each hash is logged with the same error.
  for (const auto& h : pending.hashes) {
    const std::string hex = util::HexEncode(h);
    if (!err.ok()) {
      log->Errorf("Failed to clear buffered event plaintext (ciphertext_hash={}): {}", hex, err);
    } else {
      log->Debugf("Deleted event plaintext from buffer (ciphertext_hash={})", hex);
    }
  }
  // Both callers get here without bufferClearLock, so an acknowledgement that takes long does not
  // hold up other threads.
  for (auto& ack : pending.acks) ack();
}

}  // namespace

// Runs one node from start to end: sender details, name updates as background tasks, decryption or
// plaintext handling, and last the acknowledgement. A node whose details do not parse is logged
// and dropped before the acknowledgement is prepared.
void ClientImpl::handleEncryptedMessage(const binary::Node& node) {
  auto parsed = parseMessageInfo(node, ownIdentities(), Log);
  if (!parsed.ok()) {
    Log->Warnf("Failed to parse message: {}", parsed.error());
    return;
  }
  types::MessageInfo info = std::move(parsed).value();
  const util::Context& ctx = lifetime();
  // At most one mapping is stored per message, and the sender's alternative address takes
  // precedence over the recipient's.
  if (!info.SenderAlt.IsEmpty()) {
    StoreLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    StoreLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  if (info.VerifiedName && info.VerifiedName->Details &&
      !info.VerifiedName->Details->verifiedname().empty()) {
    // The task may run after this call has returned, and decryptMessages may still change info, so
    // the task gets its own copy.
    auto shared = std::make_shared<const types::MessageInfo>(info);
    (void)submitTask([this, shared] {
      updateBusinessName(lifetime(), shared->Sender, shared,
                         shared->VerifiedName->Details->verifiedname());
    });
  }
  // A push name the store already holds would change nothing: no task.
  if (!info.PushName.empty() && info.PushName != "-" &&
      !(Store->Contacts && Store->Contacts->HasPushName(info.Sender.ToNonAD(), info.PushName))) {
    auto shared = std::make_shared<const types::MessageInfo>(info);
    (void)submitTask(
        [this, shared] { updatePushName(lifetime(), shared->Sender, shared, shared->PushName); });
  }
  // Prepared before the processing but run after it, so the message is acknowledged once it has
  // been dealt with.
  auto finish = maybeDeferredAck(node);
  // Newsletter messages carry their content in a "plaintext" child; messages from other servers go
  // through decryption.
  if (info.Sender.Server == types::kNewsletterServer) {
    handlePlaintextMessage(ctx, info, node);
  } else {
    decryptMessages(ctx, info, node);
  }
  ackAfterBufferClear(std::move(finish));
}

// Decides under the lock, so the hashes cannot be taken away between the test and the queuing,
// which would leave the acknowledgement with no clear to follow. A pending clear of an earlier
// message is enough to make this one wait.
void ClientImpl::ackAfterBufferClear(std::function<void()> ack) {
  {
    std::lock_guard<std::mutex> lk(receiveState.bufferClearLock);
    if (!receiveState.handledUncleared.empty()) {
      receiveState.acksAfterClear.push_back(std::move(ack));
      return;
    }
  }
  // Called after the lock is released, so its work does not block threads that record or take
  // clears.
  ack();
}

// Clears, in one transaction, the buffered plaintexts of the messages
// handled so far, then sends the acknowledgements that waited for it.
void ClientImpl::flushBufferedClears(const util::Context& ctx) {
  PendingClears pending = TakePendingClears(receiveState);
  util::Error err;
  // With no hashes, or no buffer, there is nothing to write and err stays empty, so waiting
  // acknowledgements go out at once. Unlike in bufferedDecrypt, a failed write here does not put
  // the clears back.
  if (!pending.hashes.empty() && Store->EventBuffer) {
    err = Store->EventBuffer->DoDecryptionTxn(ctx, [&](const util::Context& txn) {
      return ClearAll(*Store->EventBuffer, txn, pending.hashes);
    });
  }
  FinishPendingClears(Log, pending, err);
}

void ClientImpl::handlePlaintextMessage(const util::Context& ctx, const types::MessageInfo& info,
                                        const binary::Node& node) {
  auto plaintext = node.GetOptionalChildByTag("plaintext");
  if (!plaintext) return;
  const binary::Bytes* raw = ByteContent(*plaintext);
  if (raw == nullptr) {
    Log->Warnf("Plaintext message from {} doesn't have byte content", info.SourceString());
    return;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    Log->Warnf("Error unmarshaling plaintext message from {}: {}", info.SourceString(),
               "invalid protobuf");
    return;
  }
  // The secret is stored before the dispatch, so a handler that needs it right away can find it.
  storeMessageSecret(ctx, info, *msg);
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  // Without a "meta" child NewsletterMeta stays null.
  if (auto meta = node.GetOptionalChildByTag("meta")) {
    auto ag = meta->AttrGetter();
    auto nm = std::make_shared<events::NewsletterMessageMeta>();
    nm->EditTS = ag.UnixMilli("msg_edit_t");
    nm->OriginalTS = ag.UnixTime("original_msg_t");
    evt.NewsletterMeta = std::move(nm);
  }
  evt.UnwrapRaw();
  dispatchEvent(evt);
}

// Works through the "enc" children in order. Each success is handled at once; the first failure or
// repeat ends the node. info is changed in place when the sender's LID is found, so the events and
// receipts made later carry it.
void ClientImpl::decryptMessages(const util::Context& ctx, types::MessageInfo& info,
                                 const binary::Node& node) {
  auto unavailable = node.GetOptionalChildByTag("unavailable");
  // The marker counts only when there is nothing to decrypt: a node with both "unavailable" and an
  // "enc" child goes on to decryption.
  if (unavailable && node.GetChildrenByTag("enc").empty()) {
    std::string type = unavailable->AttrGetter().OptionalString("type");
    Log->Warnf("Unavailable message {} from {} (type: {:?})", info.ID, info.SourceString(), type);
    if (AutomaticMessageRerequestFromPhone && !Messenger) {
      auto shared = std::make_shared<const types::MessageInfo>(info);
      (void)submitTask([this, shared] { delayedRequestMessageFromPhone(*shared); });
    }
    events::UndecryptableMessage evt;
    evt.Info = info;
    evt.IsUnavailable = true;
    evt.UnavailableType = type;
    dispatchEvent(evt);
    return;
  }
  Log->Debugf("Decrypting message from {}", info.SourceString());

  // The address whose session or sender key decrypts the message. It stays the sender's own
  // address unless a LID is known for it.
  types::JID sender_enc = info.Sender;
  if (info.Sender.Server == types::kDefaultUserServer && !info.Sender.IsBot()) {
    if (info.SenderAlt.Server == types::kHiddenUserServer) {
      sender_enc = info.SenderAlt;
      // The session has to be moved before decrypting, which looks it up under the LID; left under
      // the phone number it would not be found.
      migrateSessionStore(ctx, info.Sender, info.SenderAlt);
    } else if (Store->LIDs) {
      auto lid = Store->LIDs->GetLIDForPN(ctx, info.Sender);
      if (!lid.ok()) {
        // A failed lookup is not fatal: decryption is tried with the phone number address.
        Log->Errorf("Failed to get LID for {}: {}", info.Sender, lid.error());
      } else if (!lid->IsEmpty()) {
        migrateSessionStore(ctx, info.Sender, *lid);
        sender_enc = *lid;
        info.SenderAlt = *lid;
      } else {
        Log->Warnf("No LID found for {}", info.Sender);
      }
    }
  }

  bool handled = false;
  bool contains_direct = false;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "enc") continue;
    const std::string type = EncType(child);
    if (type.empty()) continue;
    // Placeholder that each decrypting branch replaces; the last branch skips the child, so this
    // error is not reported.
    util::Result<DecryptedPayload> out = util::NewError("unset");
    if (type == "pkmsg" || type == "msg") {
      out = decryptDM(ctx, child, sender_enc, type == "pkmsg", info.Timestamp);
      contains_direct = true;
    } else if (info.IsGroup && type == "skmsg") {
      out = decryptGroupMsg(ctx, child, sender_enc, info.Chat, info.Timestamp);
    } else if (type == "msmsg" && info.Sender.IsBot()) {
      out = decryptMsgSecretMessage(ctx, info, child);
    } else {
      Log->Warnf("Unhandled encrypted message (type {}) from {}", type, info.SourceString());
      continue;
    }
    if (!out.ok()) {
      // A repeat ends the node quietly, with no event, retry receipt or delivery receipt.
      // handleEncryptedMessage still acknowledges it.
      if (out.error().Is(ErrBufferedEventAlreadyProcessed())) {
        Log->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), out.error());
        return;
      }
      Log->Warnf("Error decrypting message from {}: {}", info.SourceString(), out.error());
      // Unavailable means a group payload with no sender key and no one-to-one payload before it
      // in the node. With a "pkmsg" ahead of the "skmsg" this is false, since that payload could
      // have delivered the key.
      const bool is_unavailable = type == "skmsg" && !contains_direct &&
                                  store::sig::LibraryCode(out.error()) == SG_ERR_NO_SESSION;
      if (type != "msmsg") {
        // The receipt is sent from a task that may outlive the node, hence the copy of both node
        // and info.
        auto shared = std::make_shared<std::pair<binary::Node, types::MessageInfo>>(node, info);
        (void)submitTask([this, shared, is_unavailable] {
          sendRetryReceipt(lifetime(), shared->first, shared->second, is_unavailable);
        });
      }
      events::UndecryptableMessage evt;
      evt.Info = info;
      evt.IsUnavailable = is_unavailable;
      evt.DecryptFailMode = child.AttrGetter().OptionalString("decrypt-fail");
      dispatchEvent(evt);
      // Later "enc" children are not tried after a failure, and the delivery receipt below is not
      // sent.
      return;
    }
    auto ag = child.AttrGetter();
    const int retry_count = static_cast<int>(ag.OptionalInt("count"));
    // The content has arrived, so a request to the phone that still waits for this message is no
    // longer needed.
    cancelDelayedRequestFromPhone(info.ID);
    const int64_t version = ag.Int("v");
    if (version == 2) {
      auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
      if (!msg->ParseFromArray(out->plaintext.data(), static_cast<int>(out->plaintext.size()))) {
        Log->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                   "invalid protobuf");
        // Skips the clearing below: the buffer keeps the plaintext, and a repeat of the same
        // ciphertext is answered from it instead of being decrypted again.
        continue;
      }
      handleDecryptedMessage(ctx, info, std::move(msg), retry_count);
      handled = true;
    } else if (version == 3) {
      // The call stands left of the || so that it runs for each version 3 payload. The other way
      // round, an earlier handled payload would short-circuit it and this one would be lost.
      handled = handleDecryptedArmadillo(ctx, info, out->plaintext, retry_count) || handled;
    } else {
      Log->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
    }
    // The buffer conditions match those in bufferedDecrypt: without a buffer the hash names no
    // stored event and must not be queued. Payloads of an unknown version, or version 3 ones that
    // did not decode, are queued too.
    if (out->hash && EnableDecryptedEventBuffer && Store->EventBuffer) {
      // Handled: its plaintext is cleared with the next decryption's
      // transaction, or when no node waits (one write instead of two per
      // message in a burst). Until then it counts as processed here.
      {
        std::lock_guard<std::mutex> lk(receiveState.bufferClearLock);
        receiveState.handledUncleared.push_back(*out->hash);
      }
      const auto now = std::chrono::system_clock::now();
      // At most one cleanup per 12 hours: after one at 01:00, a message at 12:59 starts none and
      // one at 13:01 does. The time is set before the task is queued, so the messages that follow
      // do not queue it again.
      if (now - receiveState.lastDecryptedBufferClear > std::chrono::hours(12)) {
        receiveState.lastDecryptedBufferClear = now;
        (void)submitTask([this] {
          if (util::Error err = Store->EventBuffer->DeleteOldBufferedHashes(lifetime());
              !err.ok()) {
            Log->Errorf("Failed to delete old buffered hashes: {}", err);
          }
        });
      }
    }
  }
  // One receipt covers the node, however many payloads were handled.
  if (handled) {
    auto shared = std::make_shared<const types::MessageInfo>(info);
    (void)submitTask([this, shared] { sendMessageReceipt(*shared); });
  }
}

// Decrypting moves the Signal session forward, so the same ciphertext cannot simply be decrypted
// twice. The plaintext is therefore saved under the ciphertext's hash in the same transaction. A
// repeat then gets the saved plaintext if it was not handled yet, or the already-processed error
// if it was.
util::Result<ClientImpl::DecryptedPayload> ClientImpl::bufferedDecrypt(
    const util::Context& ctx, std::span<const uint8_t> ciphertext, types::Time server_time,
    const std::function<util::Result<std::vector<uint8_t>>(const util::Context&)>& decrypt) {
  if (!EnableDecryptedEventBuffer || !Store->EventBuffer) {
    auto plain = decrypt(ctx);
    if (!plain.ok()) return plain.error();
    return DecryptedPayload{std::move(plain).value(), store::Hash32{}};  // all-zero hash
  }
  const store::Hash32 hash = util::crypto::Sha256(ciphertext);
  const std::string hex = util::HexEncode(hash);
  auto found = Store->EventBuffer->GetBufferedEvent(ctx, hash);
  // Without knowing whether the event was seen before, the payload fails here rather than being
  // decrypted.
  if (!found.ok()) return util::Wrap(found.error(), "failed to get buffered event");
  if (found->has_value()) {
    auto& buffered = **found;
    {
      std::lock_guard<std::mutex> lk(receiveState.bufferClearLock);
      const auto& pending = receiveState.handledUncleared;
      // The store still holds the plaintext of a message whose clear is waiting. Emptying the
      // local copy makes a repeat in that gap take the already-processed path instead of being
      // dispatched twice.
      if (std::find(pending.begin(), pending.end(), hash) != pending.end()) {
        buffered.Plaintext.clear();  // handled; its clear is not stored yet
      }
    }
    // A stored plaintext means the event was decrypted but its handling was not recorded, for
    // example because the process stopped in between. An empty one marks it as done.
    if (!buffered.Plaintext.empty()) {
      Log->Debugf("Returning previously decrypted plaintext (ciphertext_hash={})", hex);
      return DecryptedPayload{buffered.Plaintext, hash};
    }
    Log->Debugf("Returning event already processed error (ciphertext_hash={})", hex);
    // The text varies with the insert time, in seconds, so the fixed error is attached as the
    // cause for callers to match.
    return util::WithCauses(fmt::format("{} at {}", ErrBufferedEventAlreadyProcessed().Message(),
                                        std::chrono::system_clock::to_time_t(buffered.InsertTime)),
                            {ErrBufferedEventAlreadyProcessed()});
  }
  std::vector<uint8_t> plaintext;
  // The clears of the messages handled before this one ride in its
  // transaction; their acknowledgements follow its commit.
  PendingClears pending = TakePendingClears(receiveState);
  // Kept apart from the transaction's own error, so that a failed clear is reported without
  // undoing the decryption.
  util::Error clear_err;
  util::Error err = Store->EventBuffer->DoDecryptionTxn(ctx, [&](const util::Context& txn) {
    // A clear that fails costs only the protection against a second
    // dispatch; it never fails this message's decryption.
    clear_err = ClearAll(*Store->EventBuffer, txn, pending.hashes);
    // Must be given txn, not ctx: the session change and the saved plaintext then commit or roll
    // back as one. With the session stored alone, a stop before the save would lose the message.
    auto plain = decrypt(txn);
    if (!plain.ok()) return plain.error();
    plaintext = std::move(plain).value();
    // A failed save also undoes the session change, so the same ciphertext can still be decrypted
    // when it is delivered again.
    if (util::Error put = Store->EventBuffer->PutBufferedEvent(txn, hash, plaintext, server_time);
        !put.ok()) {
      return util::Wrap(put, "failed to save decrypted event to buffer");
    }
    return util::Error{};
  });
  if (!err.ok()) {
    // Rolled back with the clears: they wait for the next write, in order.
    ReturnPendingClears(receiveState, std::move(pending));
    return err;
  }
  // The transaction has committed, so the acknowledgements of the earlier messages may go out now.
  // This message's own hash is queued later, by decryptMessages.
  FinishPendingClears(Log, pending, clear_err);
  Log->Debugf("Successfully decrypted and saved event (ciphertext_hash={})", hex);
  return DecryptedPayload{std::move(plaintext), hash};
}

// is_prekey selects both the wire format and the wording of the errors. The result is the unpadded
// plaintext with the hash of its buffered event.
util::Result<ClientImpl::DecryptedPayload> ClientImpl::decryptDM(const util::Context& ctx,
                                                                 const binary::Node& enc,
                                                                 const types::JID& from,
                                                                 bool is_prekey,
                                                                 types::Time server_time) {
  const binary::Bytes* raw = ByteContent(enc);
  if (raw == nullptr) return util::NewError("message content is not a byte slice");
  const std::vector<uint8_t> ciphertext(raw->data(), raw->data() + raw->size());
  const types::ProtocolAddress addr = from.SignalAddress();
  const store::sig::Ciphertext message{
      is_prekey ? store::sig::MessageType::kPreKey : store::sig::MessageType::kSignal, ciphertext};
  // Malformed input is refused before the buffer is read or a transaction is opened, and the error
  // says that parsing failed, not decryption.
  if (util::Error parse = CheckParse(message); !parse.ok()) {
    return is_prekey ? util::Wrap(parse, "failed to parse prekey message")
                     : util::Wrap(parse, "failed to parse normal message");
  }
  // Kept as a named function because it may run twice, and it uses the context it is handed so
  // that its session writes join the caller's transaction.
  auto op = [&](const util::Context& c) -> util::Result<std::vector<uint8_t>> {
    auto plain = store::sig::Decrypt(c, *Store, addr, message);
    if (!plain.ok()) return plain.error();
    return std::vector<uint8_t>(plain->begin(), plain->end());
  };
  auto out = bufferedDecrypt(ctx, ciphertext, server_time, op);
  // One retry, for a prekey message whose sender's identity key differs from the stored one. The
  // failed attempt saved no event, so the second finds nothing under the hash and decrypts afresh.
  // A second failure is returned like any other.
  if (!out.ok() && is_prekey && AutoTrustIdentity &&
      store::sig::LibraryCode(out.error()) == SG_ERR_UNTRUSTED_IDENTITY) {
    Log->Warnf(
        "Got {} error while trying to decrypt prekey message from {}, clearing stored identity "
        "and retrying",
        out.error(), from);
    if (util::Error clear = clearUntrustedIdentity(ctx, from); !clear.ok()) {
      return util::Wrap(clear, "failed to clear untrusted identity");
    }
    out = bufferedDecrypt(ctx, ciphertext, server_time, op);
  }
  // Wrapping adds the stage to the text; decryptMessages still looks for the already-processed
  // error and the library's code in the result.
  if (!out.ok()) {
    return is_prekey ? util::Wrap(out.error(), "failed to decrypt prekey message")
                     : util::Wrap(out.error(), "failed to decrypt normal message");
  }
  const int version = static_cast<int>(enc.AttrGetter().OptionalInt("v"));
  // The buffer holds the plaintext with its padding, so a plaintext returned from it takes this
  // same step as a new one.
  auto unpadded = unpadMessage(std::move(out->plaintext), version);
  if (!unpadded.ok()) return util::Wrap(unpadded.error(), "failed to unpad message");
  return DecryptedPayload{std::move(unpadded).value(), out->hash};
}

// Like decryptDM, but with the sender key for this chat and sending device instead of a session,
// and without a retry for a changed identity.
util::Result<ClientImpl::DecryptedPayload> ClientImpl::decryptGroupMsg(const util::Context& ctx,
                                                                       const binary::Node& enc,
                                                                       const types::JID& from,
                                                                       const types::JID& chat,
                                                                       types::Time server_time) {
  const binary::Bytes* raw = ByteContent(enc);
  if (raw == nullptr) return util::NewError("message content is not a byte slice");
  const std::vector<uint8_t> ciphertext(raw->data(), raw->data() + raw->size());
  // The chat is part of the name, so one device has a separate sender key in each group.
  const store::SenderKeyName name{chat.String(), from.SignalAddress()};
  if (util::Error parse = CheckParseGroup(ciphertext); !parse.ok()) {
    return util::Wrap(parse, "failed to parse group message");
  }
  auto out = bufferedDecrypt(ctx, ciphertext, server_time,
                             [&](const util::Context& c) -> util::Result<std::vector<uint8_t>> {
                               // Uses the context passed in, so the sender key's advance is stored
                               // together with the buffered plaintext.
                               auto plain = store::sig::GroupDecrypt(c, *Store, name, ciphertext);
                               if (!plain.ok()) return plain.error();
                               return std::vector<uint8_t>(plain->begin(), plain->end());
                             });
  if (!out.ok()) return util::Wrap(out.error(), "failed to decrypt group message");
  const int version = static_cast<int>(enc.AttrGetter().OptionalInt("v"));
  auto unpadded = unpadMessage(std::move(out->plaintext), version);
  if (!unpadded.ok()) return unpadded.error();
  return DecryptedPayload{std::move(unpadded).value(), out->hash};
}

}  // namespace client
