// SendMessage: picks the message id, finds the path by the recipient's
// server, builds the "message" element with one ciphertext per device,
// sends it and waits for the service's acknowledgement. The send lock
// serialises the making and writing of frames (device lookup, encryption,
// the write to the socket); the acknowledgements are waited for outside it,
// side by side, while each chat's sends take turns until their
// acknowledgement.
//
// This folder, client/send/, is everything an outgoing message goes through:
// message attributes, device discovery (usync, device cache and lists),
// per-device encryption, the ring of recent messages and the answers to
// peers' retry receipts.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/send/encrypt_for_devices.h"
#include "client/send/message_attrs.h"
#include "proto/WACommon.pb.h"
#include "util/crypto.h"
#include "util/duration.h"
#include "util/format.h"

namespace client {

namespace {

using WAWebProtobufsE2E::Message;

// The acknowledgement wait when the options give none.
constexpr auto kDefaultSendTimeout = std::chrono::seconds(75);
// The persona every bot message names unless it names its own.
constexpr const char* kDefaultBotPersonaID = "867051314767696$760019659443059";

// The base error goes along as the wrapped cause, so the result has a text of its own without
// losing which fixed error it came from. With the base "server returned error" and the suffix
// "400" the text is "server returned error 400".
util::Error WithSuffix(const util::Error& base, const std::string& suffix) {
  return util::Error(std::make_shared<util::WrappedError>(
      fmt::format("{} {}", base.Message(), suffix), std::vector<util::Error>{base}));
}

util::Duration Since(util::TimePoint start) { return util::Clock::now() - start; }

}  // namespace

// Each function builds its error on the first call and returns a reference to that same object
// from then on. A function-local static is initialised once even when several threads make the
// first call together.
#define QUELBA_FIXED_ERROR(name, text)                   \
  const util::Error& name() {                            \
    static const util::Error e = util::Error::New(text); \
    return e;                                            \
  }
QUELBA_FIXED_ERROR(ErrRecipientADJID, "message recipient must be a user JID with no device part")
QUELBA_FIXED_ERROR(ErrNotLoggedIn, "the store doesn't contain a device JID")
QUELBA_FIXED_ERROR(ErrInvalidInlineBotID, "invalid inline bot ID")
QUELBA_FIXED_ERROR(ErrUnknownServer, "can't send message to unknown server")
QUELBA_FIXED_ERROR(ErrMessageTimedOut, "timed out waiting for message send response")
QUELBA_FIXED_ERROR(ErrServerReturnedError, "server returned error")
QUELBA_FIXED_ERROR(ErrNoRecipientDevices, "no WhatsApp devices found for")
#undef QUELBA_FIXED_ERROR

std::string SendTimings::String() const {
  return fmt::format(
      "LockWait: {}, Encoding: {}, ParticipantFetch: {}, DeviceFetch: {}, GroupEncryption: {}, "
      "DeviceEncryption: {}, Transmit: {}, AckWait: {}, Resend: {}",
      LockWait, Encoding, ParticipantFetch, DeviceFetch, GroupEncryption, DeviceEncryption,
      Transmit, AckWait, Resend);
}

// Puts the time in milliseconds above 22 random bits, so an id made in a later millisecond is the
// larger number, while ids of the same millisecond differ only by chance. With ms = 1 and random
// bits of 5 the id is 4194304 + 5 = 4194309.
uint64_t GenerateFacebookMessageID() {
  uint8_t rnd[4];
  util::crypto::RandomBytes(rnd);  // stops the program when the source fails
  const uint64_t random =
      (uint64_t(rnd[0]) << 24 | uint64_t(rnd[1]) << 16 | uint64_t(rnd[2]) << 8 | rnd[3]);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The mask is 4194303 and drops the top ten of the 32 random bits, which would otherwise run
  // into the time.
  return (static_cast<uint64_t>(ms) << 22) | (random & ((1u << 22) - 1));
}

// Hashes the time, our own user and 16 random bytes, and keeps part of the digest as the id. The
// random bytes keep two ids made within the same second apart.
std::string ClientImpl::GenerateMessageID() {
  if (Messenger) return std::to_string(GenerateFacebookMessageID());
  std::vector<uint8_t> data;
  // Only a capacity: time, an estimate for the user, random bytes. A longer user name makes the
  // vector grow and does no harm.
  data.reserve(8 + 32 + 16);
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // Writes the seconds as eight bytes, highest first: 0x01020304 gives 0, 0, 0, 0, 1, 2, 3, 4.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(now >> shift));
  const types::JID own = Store->GetJID();
  // Before login there is no own JID, and the id then rests on the time and the random bytes
  // alone.
  if (!own.IsEmpty()) {
    const std::string legacy = fmt::format("{}@{}", own.User, types::kLegacyUserServer);
    data.insert(data.end(), legacy.begin(), legacy.end());
  }
  uint8_t rnd[16];
  util::crypto::RandomBytes(rnd);  // stops the program when the source fails
  data.insert(data.end(), rnd, rnd + sizeof rnd);
  auto digest = util::crypto::Sha256(data);
  // Nine of the 32 digest bytes give 18 hex digits, so with the prefix the id has 22 characters.
  return "3EB0" + util::HexEncode(std::span<const uint8_t>(digest.data(), 9), /*upper=*/true);
}

// Starts from a key for a message of our own and corrects it when the sender is someone else. An
// empty sender therefore means our own message, and so does a sender matching either of our two
// identities, whatever its device.
WACommon::MessageKey ClientImpl::BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id) {
  WACommon::MessageKey key;
  key.set_fromme(true);
  key.set_id(id);
  key.set_remotejid(chat.String());
  const types::JID own = Store->GetJID();
  const types::JID own_lid = Store->GetLID();
  if (!sender.IsEmpty() && sender.User != own.User && sender.User != own_lid.User) {
    key.set_fromme(false);
    // In a chat with one person the chat JID already tells who wrote the message. Elsewhere, as in
    // a group, the key has to name the writer as well, and does so without the device.
    if (chat.Server != types::kDefaultUserServer && chat.Server != types::kHiddenUserServer &&
        chat.Server != types::kMessengerServer) {
      key.set_participant(sender.ToNonAD().String());
    }
  }
  return key;
}

// Only builds the request, which asks for one message to be sent again; sending it is up to the
// caller. The key inside follows the rules of BuildMessageKey, so an empty sender asks for a
// message of our own.
Message ClientImpl::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                   const std::string& id) {
  Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() =
      BuildMessageKey(chat, sender, id);
  return msg;
}

// The result is filled in as the send goes on and comes back with errors too, so a caller can
// still read the id and the timings reached so far. A timeout means only that no acknowledgement
// came in time: the frame may have been written, and the recipient may have the message.
std::pair<SendResult, util::Error> ClientImpl::SendMessage(const util::Context& ctx,
                                                           const types::JID& to,
                                                           const Message& message_in,
                                                           const SendOptions& options) {
  SendResult resp;
  // A device number above zero names one single device, which only peer messages may address.
  // Other sends look up the devices themselves.
  if (to.Device > 0 && !options.Peer) return {resp, ErrRecipientADJID()};
  const types::JID own_id = Store->GetJID();
  if (own_id.IsEmpty()) return {resp, ErrNotLoggedIn()};
  types::JID sender = own_id;

  util::Duration timeout = options.Timeout;
  // Zero stands for the default of 75 seconds. A negative timeout passes through unchanged and
  // later leaves the send without a deadline.
  if (timeout == util::Duration::zero()) timeout = kDefaultSendTimeout;
  std::string id = options.MessageID.empty() ? GenerateMessageID() : options.MessageID;

  // Works on a copy, because the bot handling below adds a secret and metadata and may replace the
  // whole message.
  Message message = message_in;
  // For these two cases the id in the key wins even over one the caller put in the options.
  if (to.Server == types::kNewsletterServer) {
    // Channel edits and deletions keep the id of the message they change.
    if (message.has_editedmessage()) {
      id = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() &&
               message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
      id = message.protocolmessage().key().id();
    }
  }
  // Set before the first step that can fail on the way out, so that those failures also report the
  // id.
  resp.MessageID = id;

  MessageNodeExtras extras;
  if (!options.InlineBot.IsEmpty() && !options.InlineBot.IsBot())
    return {resp, ErrInvalidInlineBotID()};
  // A bot needs a message secret and a persona. Both are filled in only where they are missing, so
  // values set by the caller survive.
  if (!options.InlineBot.IsEmpty() || to.IsBot()) {
    auto* mci = message.mutable_messagecontextinfo();
    // The temporary buffer lives until the end of this statement, which is enough because protobuf
    // copies the bytes into the field.
    if (!mci->has_messagesecret()) mci->set_messagesecret(util::crypto::RandomBytes(32).data(), 32);
    if (!mci->has_botmetadata()) mci->mutable_botmetadata()->set_personaid(kDefaultBotPersonaID);
    // Two messages come out of this branch: the wrapped one for the chat, which keeps the full
    // context info, and a separate one encrypted for the bot alone. Both travel in one frame, the
    // bot's part as the "bot" node.
    if (!options.InlineBot.IsEmpty()) {
      Message wrapped;
      auto* invoke = wrapped.mutable_botinvokemessage()->mutable_message();
      if (message.has_extendedtextmessage()) {
        *invoke->mutable_extendedtextmessage() = message.extendedtextmessage();
      } else if (message.has_conversation()) {
        // A plain text reaches the bot as the text of an extended text.
        invoke->mutable_extendedtextmessage()->set_text(message.conversation());
      }
      *invoke->mutable_messagecontextinfo()->mutable_botmetadata() = mci->botmetadata();
      *wrapped.mutable_messagecontextinfo() = *mci;

      Message bot_message;
      *bot_message.mutable_botinvokemessage() = wrapped.botinvokemessage();
      // The bot's copy gets the metadata and a derived secret, but not the message secret itself.
      auto* bot_mci = bot_message.mutable_messagecontextinfo();
      *bot_mci->mutable_botmetadata() = mci->botmetadata();
      const std::string& secret = mci->messagesecret();
      // HKDF works one way: the bot secret can be computed again from the message secret, but the
      // message secret cannot be worked out from the bot secret.
      auto bot_secret =
          util::hkdf::SHA256(util::AsBytes(secret), {}, util::AsBytes("Bot Message"), 32);
      bot_mci->set_botmessagesecret(bot_secret.data(), bot_secret.size());
      // mci and secret refer into the old message, so everything read through them must come
      // before this move. The wrapped message has its own copy of the context info, which the
      // secret store further down reads.
      message = std::move(wrapped);

      auto marshaled = marshalMessage(options.InlineBot, &bot_message);
      if (!marshaled.ok()) return {resp, marshaled.error()};
      auto bot_nodes = encryptMessageForDevices(ctx, {options.InlineBot}, id, marshaled->plaintext,
                                                std::nullopt, {});
      extras.BotNode = binary::Node{"bot", {}, std::move(bot_nodes.nodes)};
    }
  }

  std::optional<types::MsgMetaInfo> meta = options.Meta;
  std::vector<types::JID> participants;
  const bool is_group_or_broadcast =
      to.Server == types::kGroupServer || to.Server == types::kBroadcastServer;
  if (is_group_or_broadcast) {
    const auto start = util::Clock::now();
    const char* what = to.Server == types::kGroupServer ? "failed to get group members"
                                                        : "failed to get broadcast list members";
    // The group functions are hooks that may be unset, so they are tested before use. A missing
    // one becomes an ordinary error for the caller.
    if (!groupSend.getMembers) {
      return {resp, util::Wrap(util::Error::New("group sending is not available"), "{}", what)};
    }
    auto members = groupSend.getMembers(ctx, to);
    if (!members.ok()) return {resp, util::Wrap(members.error(), "{}", what)};
    participants = std::move(members->participants);
    if (to.Server == types::kGroupServer) {
      // In a "lid" group we send under our LID, and a meta node is created if the caller gave
      // none, so that the false flag goes out. In an announcement group the LID is used only when
      // the caller supplied meta. In all other cases the sender stays our ordinary JID and no
      // addressing mode is set.
      if (members->addressingMode == "lid") {
        sender = Store->GetLID();
        extras.AddressingMode = "lid";
        if (!meta) meta.emplace();
        meta->DeprecatedLIDSession = false;
      } else if (members->isAnnouncementGroup && meta) {
        sender = Store->GetLID();
        extras.AddressingMode = "pn";
      }
    }
    resp.Timings.ParticipantFetch = Since(start);
  }

  if (meta) {
    binary::Node meta_node{"meta", {}, {}};
    // An unset flag leaves the attribute out, which is different from sending it as false.
    if (meta->DeprecatedLIDSession)
      meta_node.Attrs.Set("deprecated_lid_session", *meta->DeprecatedLIDSession);
    if (!meta->ThreadMessageID.empty()) {
      meta_node.Attrs.Set("thread_msg_id", meta->ThreadMessageID);
      meta_node.Attrs.Set("thread_msg_sender_jid", meta->ThreadMessageSenderJID);
    }
    extras.MetaNode = std::move(meta_node);
  }

  // Taken only here because the group branch above may have switched the sender to our LID.
  resp.Sender = sender;
  if (sendState.beforeSendLock) sendState.beforeSendLock(id);
  const auto lock_start = util::Clock::now();
  // The chat's turn is held until the acknowledgement, so a later message
  // to the same chat never overtakes this one; the send lock only while
  // the frame is made and written, so acknowledgements of other chats are
  // waited for side by side.
  if (!sendState.chatTurns.Take(ctx, to)) {
    return {resp, !ctx.Err().ok() ? ctx.Err() : util::ErrCanceled()};
  }
  // Gives the turn back on every return from here on. Being declared before the send lock and the
  // other guards, it is destroyed after them, so the chat's next send starts only when this one
  // has cleaned up.
  struct ReleaseTurn {
    ChatTurns& turns;
    const types::JID& chat;
    ~ReleaseTurn() { turns.Release(chat); }
  } release_turn{sendState.chatTurns, to};
  std::unique_lock<std::mutex> send_lock(sendState.messageSendLock);
  resp.Timings.LockWait = Since(lock_start);

  // Registered before the frame is written: an acknowledgement could otherwise arrive before
  // anyone waits for it.
  auto waiter = addResponseWaiter(id);
  {
    std::lock_guard<std::mutex> lk(responseWaitersLock_);
    messageAckWaiters_[id] = waiter;
  }
  // Erases the entry on every way out. When that happens with the send lock still held,
  // responseWaitersLock_ is taken second, in the same order as above; the two must not be taken
  // the other way round.
  struct ForgetAckWaiter {
    ClientImpl* c;
    const std::string& id;
    ~ForgetAckWaiter() {
      std::lock_guard<std::mutex> lk(c->responseWaitersLock_);
      c->messageAckWaiters_.erase(id);
    }
  } forget_ack_waiter{this, id};
  // Recorded before the write, so that a retry receipt arriving right after it can already be
  // answered. The entry stays even when the send then fails.
  if (!options.Peer) sendState.recentMessages.Add(to, id, message);

  if (message.messagecontextinfo().has_messagesecret() && Store->MsgSecrets) {
    const std::string& secret = message.messagecontextinfo().messagesecret();
    // Filed under chat, sender and id, with the sender as switched for the group. A failure is
    // only logged and the message still goes out.
    util::Error err = Store->MsgSecrets->PutMessageSecret(
        ctx, to, sender, id, std::vector<uint8_t>(secret.begin(), secret.end()));
    if (!err.ok()) {
      Log->Warnf("Failed to store message secret key for outgoing message {}: {}", id, err);
    } else {
      Log->Debugf("Stored message secret key for outgoing message {}", id);
    }
  }

  // Keeps the bytes of the written frame. After a lost connection the same ciphertexts are written
  // again, with no second encryption.
  util::Result<std::vector<uint8_t>> sent = std::vector<uint8_t>{};
  std::string sent_phash;
  if (is_group_or_broadcast) {
    if (!groupSend.sendGroup) {
      sent = util::Error::New("group sending is not available");
    } else {
      auto group = groupSend.sendGroup(ctx, to, participants, id, message, resp.Timings, extras);
      if (group.ok()) {
        sent_phash = group->second;
        sent = std::move(group->first);
      } else {
        sent = group.error();
      }
    }
  } else if (to.Server == types::kDefaultUserServer || to.Server == types::kBotServer) {
    // A peer message goes to exactly the device given, without the device lookup and the copies
    // for our own devices that sendDM makes.
    if (options.Peer) {
      sent = sendPeerMessage(ctx, to, id, message, resp.Timings);
    } else {
      sent = sendDM(ctx, sender, to, id, message, resp.Timings, extras);
    }
  } else if (to.Server == types::kNewsletterServer) {
    sent = sendNewsletter(to, id, message, options.UploadHandle, resp.Timings);
  } else {
    sent = WithSuffix(ErrUnknownServer(), to.Server);
  }
  // No acknowledgement can be expected now, so the waiter is withdrawn. The guards then release
  // the send lock and the chat's turn.
  if (!sent.ok()) {
    cancelResponse(id);
    return {resp, sent.error()};
  }
  // Must be taken while the send lock is still held, so that the numbers follow the order in which
  // the frames were written.
  const uint64_t place = sendState.resendOrder.Written();
  // Closes the place on every return, since an open place holds up the resends of all later
  // frames. After a resend Hold has already closed it, so Done has to accept the same place twice.
  struct FinishPlace {
    ResendOrder& order;
    uint64_t place;
    ~FinishPlace() { order.Done(place); }
  } finish_place{sendState.resendOrder, place};
  send_lock.unlock();

  const auto ack_start = util::Clock::now();
  std::optional<util::TimePoint> until;
  // Without a deadline the wait ends only by an acknowledgement, a closed connection or ctx.
  if (timeout > util::Duration::zero()) until = ack_start + timeout;
  binary::Node ack;
  switch (waiter->Recv(ctx, ack, until)) {
    case util::ChanStatus::kOk:
      break;
    case util::ChanStatus::kTimeout:
      cancelResponse(id);
      return {resp, ErrMessageTimedOut()};
    case util::ChanStatus::kCanceled:
      cancelResponse(id);
      return {resp, !ctx.Err().ok() ? ctx.Err() : util::ErrCanceled()};
    default:
      // Closed without a node: the connection went away.
      ack = StreamEndNode();
      break;
  }
  resp.Timings.AckWait = Since(ack_start);
  // True for the node put in when the channel closed, and also for a received node that reports
  // the end of the connection.
  if (IsDisconnectNode(ack)) {
    // The frame goes once more on the next connection, within what is left
    // of the send's deadline: an acknowledgement lost there must not keep
    // the send (and the sends behind it) waiting for ever.
    const auto resend_start = util::Clock::now();
    util::Duration left = util::Duration::zero();  // no limit
    if (until) {
      left = *until - resend_start;
      // Has to be caught here, because retryFrame would take zero as no limit. With a timeout of
      // 75 seconds and a connection lost after 20, the resend gets 55.
      if (left <= util::Duration::zero()) {
        cancelResponse(id);
        return {resp, ErrMessageTimedOut()};
      }
    }
    // Frames written before ours go again first, and no new frame is made
    // while ours is written: every device gets its ciphertexts in the order
    // they were made.
    if (!sendState.resendOrder.WaitForEarlier(ctx, place, until)) {
      cancelResponse(id);
      // The wait reports false for both reasons, so ctx is asked first; if it is still running,
      // the deadline has passed.
      if (ctx.Done()) return {resp, !ctx.Err().ok() ? ctx.Err() : util::ErrCanceled()};
      return {resp, ErrMessageTimedOut()};
    }
    // The returned object holds the send lock for as long as retryFrame keeps it. As a
    // shared_ptr<void> it hides its type but still runs the destructor of Hold.
    auto hold_while_writing = [this, place]() -> std::shared_ptr<void> {
      struct Hold {
        Hold(ResendOrder& o, uint64_t p, std::mutex& send_lock)
            : order(o), place(p), lock(send_lock) {}
        // The body runs before the lock member is destroyed, so the place is closed while the send
        // lock is still held. The next resend may wake at once, but it can write only after this
        // lock is free.
        ~Hold() { order.Done(place); }
        ResendOrder& order;
        uint64_t place;
        std::unique_lock<std::mutex> lock;
      };
      return std::make_shared<Hold>(sendState.resendOrder, place, sendState.messageSendLock);
    };
    auto retried = retryFrame("message send", id, *sent, ack, ctx, left, hold_while_writing);
    resp.Timings.Resend = Since(resend_start);
    if (!retried.ok()) {
      // Reported as the send's own timeout, so callers meet the same error whether the time ran
      // out before or during the resend.
      if (retried.error().Is(ErrIQTimedOut())) {
        cancelResponse(id);
        return {resp, ErrMessageTimedOut()};
      }
      return {resp, retried.error()};
    }
    ack = std::move(retried).value();
  }

  auto ag = ack.AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  resp.Timestamp = ag.OptionalUnixTime("t");
  util::Error err;
  // Server id and timestamp are already set by now, so a refused message returns them together
  // with the error.
  if (int64_t code = ag.OptionalInt("error"); code != 0) {
    err = WithSuffix(ErrServerReturnedError(), std::to_string(code));
  }
  const std::string phash = ag.OptionalString("phash");
  // The service did accept the message, so a different hash is not an error of the send: it leads
  // to a warning and a call of the group hook.
  if (!phash.empty() && phash != sent_phash) {
    Log->Warnf(
        "Server returned different participant list hash when sending to {}. Some devices may not "
        "have received "
        "the message.",
        to);
    if (groupSend.invalidateGroup) groupSend.invalidateGroup(to);
  }
  return {resp, err};
}

// Our own user, without a device, is listed beside the recipient so that our other devices get a
// copy as well. The returned bytes are what SendMessage keeps for a resend.
util::Result<std::vector<uint8_t>> ClientImpl::sendDM(const util::Context& ctx,
                                                      const types::JID& own_id,
                                                      const types::JID& to, const std::string& id,
                                                      const Message& message, SendTimings& timings,
                                                      const MessageNodeExtras& extras) {
  const auto start = util::Clock::now();
  auto marshaled = marshalMessage(to, &message);
  timings.Encoding = Since(start);
  if (!marshaled.ok()) return marshaled.error();
  auto prepared =
      prepareMessageNode(ctx, to, id, message, {to, own_id.ToNonAD()}, marshaled->plaintext,
                         marshaled->dsmPlaintext, timings, extras);
  if (!prepared.ok()) return prepared.error();
  // Devices are left out one by one when they cannot be encrypted for, but
  // a message to a person that reaches none of their listed devices is not
  // sent: the service would accept it and the caller would take it as
  // delivered (for example when the prekey fetch met a lost connection).
  const auto is_recipient = [&](const types::JID& d) {
    // Leaves out the device number, so devices 0 and 3 of the recipient both count.
    return d.User == to.User && d.Server == to.Server;
  };
  // Applies to persons only, not to bots. It compares the devices that were listed with the
  // ciphertexts that really are in the built node.
  if (to.Server == types::kDefaultUserServer &&
      std::any_of(prepared->devices.begin(), prepared->devices.end(), is_recipient)) {
    bool reached = false;
    if (auto participants = prepared->node.GetOptionalChildByTag("participants")) {
      for (const auto& p : participants->GetChildren()) {
        const binary::Value* jid = p.Attrs.Find("jid");
        // An attribute can hold other kinds of value, so both the attribute and its JID are
        // checked before use.
        if (jid && jid->AsJID() && is_recipient(*jid->AsJID())) reached = true;
      }
    }
    if (!reached) return util::NewError("failed to encrypt the message for any device of {}", to);
  }
  const auto transmit_start = util::Clock::now();
  auto data = sendNodeAndGetData(prepared->node);
  timings.Transmit = Since(transmit_start);
  if (!data.ok()) return util::Wrap(data.error(), "failed to send message node");
  return data;
}

// Builds a frame with one ciphertext directly under "message", without the "participants" node
// used for several devices.
util::Result<binary::Node> ClientImpl::preparePeerMessageNode(const util::Context& ctx,
                                                              const types::JID& to,
                                                              const std::string& id,
                                                              const Message& message,
                                                              SendTimings& timings) {
  binary::AttrMap attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  if (message.has_protocolmessage() && message.protocolmessage().has_type() &&
      message.protocolmessage().type() ==
          WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    attrs.Set("push_priority", "high");
  }
  const auto start = util::Clock::now();
  std::vector<uint8_t> plaintext(message.ByteSizeLong());
  // A message with no fields set encodes to zero bytes, which is valid. Serialising is skipped
  // then, because an empty vector may have no buffer to point to.
  const bool encoded =
      plaintext.empty() ||
      message.SerializeToArray(plaintext.data(), static_cast<int>(plaintext.size()));
  timings.Encoding = Since(start);
  if (!encoded)
    return util::Wrap(util::Error::New("protobuf serialization failed"),
                      "failed to marshal message");
  const auto enc_start = util::Clock::now();
  auto enc = encryptMessageForDevice(ctx, plaintext, to, nullptr, {});
  timings.DeviceEncryption = Since(enc_start);
  if (!enc.ok())
    return util::NewError("failed to encrypt peer message for {}: {}", to, enc.error());
  binary::Nodes content{std::move(enc->node)};
  // A prekey message opens a session with a device that may not know us yet, so our device
  // identity goes with it.
  if (enc->isPreKey) content.push_back(makeDeviceIdentityNode());
  return binary::Node{"message", std::move(attrs), std::move(content)};
}

util::Result<std::vector<uint8_t>> ClientImpl::sendPeerMessage(const util::Context& ctx,
                                                               const types::JID& to,
                                                               const std::string& id,
                                                               const Message& message,
                                                               SendTimings& timings) {
  auto node = preparePeerMessageNode(ctx, to, id, message, timings);
  if (!node.ok()) return node.error();
  const auto start = util::Clock::now();
  auto data = sendNodeAndGetData(*node);
  timings.Transmit = Since(start);
  if (!data.ok()) return util::Wrap(data.error(), "failed to send message node");
  return data;
}

// Channel messages are not encrypted: the encoded message goes out in a "plaintext" node, with no
// device lookup. For edits and deletions SendMessage has already set id to that of the message
// being changed.
util::Result<std::vector<uint8_t>> ClientImpl::sendNewsletter(const types::JID& to,
                                                              const std::string& id,
                                                              const Message& message,
                                                              const std::string& media_id,
                                                              SendTimings& timings) {
  binary::AttrMap attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(message)}};
  if (!media_id.empty()) attrs.Set("media_id", media_id);
  // What gets encoded depends on the case: the message itself when it is new, the inner new
  // content for an edit, nothing for a deletion.
  const Message* body = &message;
  if (message.has_editedmessage()) {
    attrs.Set("edit", "3");
    body = &message.editedmessage().message().protocolmessage().editedmessage();
  } else if (message.has_protocolmessage() &&
             message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    attrs.Set("edit", "8");
    // marshalMessage receives this null pointer, so it has to go on accepting one. The media type
    // below is skipped for the same reason.
    body = nullptr;
  }
  const auto start = util::Clock::now();
  auto marshaled = marshalMessage(to, body);
  timings.Encoding = Since(start);
  if (!marshaled.ok()) return marshaled.error();
  binary::Node plaintext{"plaintext", {}, std::move(marshaled->plaintext)};
  if (body != nullptr) {
    if (std::string media = getMediaTypeFromMessage(*body); !media.empty())
      plaintext.Attrs.Set("mediatype", media);
  }
  binary::Node node{"message", std::move(attrs), binary::Nodes{std::move(plaintext)}};
  const auto transmit_start = util::Clock::now();
  auto data = sendNodeAndGetData(node);
  timings.Transmit = Since(transmit_start);
  if (!data.ok()) return util::Wrap(data.error(), "failed to send message node");
  return data;
}

// A given dsm_plaintext marks a message to one person or bot, and only then are the recipient
// check and the media type applied. The device list is returned with the node so that sendDM can
// see who was left out.
util::Result<ClientImpl::PreparedNode> ClientImpl::prepareMessageNode(
    const util::Context& ctx, const types::JID& to, const std::string& id, const Message& message,
    const std::vector<types::JID>& participants, const std::vector<uint8_t>& plaintext,
    const std::optional<std::vector<uint8_t>>& dsm_plaintext, SendTimings& timings,
    const MessageNodeExtras& extras) {
  const auto start = util::Clock::now();
  auto devices = GetUserDevicesContext(ctx, participants);
  timings.DeviceFetch = Since(start);
  if (!devices.ok()) return util::Wrap(devices.error(), "failed to get device list");
  // A message to a person none of whose devices is known would go out with
  // copies for our own devices only; the service accepts it and the caller
  // would take it as delivered.
  if (dsm_plaintext && std::none_of(devices->begin(), devices->end(), [&](const types::JID& d) {
        return d.User == to.User && d.Server == to.Server;
      })) {
    return WithSuffix(ErrNoRecipientDevices(), to.String());
  }

  const std::string msg_type = getTypeFromMessage(message);
  binary::AttrMap enc_attrs;
  if (dsm_plaintext) {
    if (std::string media = getMediaTypeFromMessage(message); !media.empty())
      enc_attrs.Set("mediatype", media);
  }
  binary::AttrMap attrs{{"id", id}, {"type", msg_type}, {"to", to}};
  if (!extras.AddressingMode.empty()) attrs.Set("addressing_mode", extras.AddressingMode);
  if (std::string edit = getEditAttribute(message); !edit.empty()) {
    attrs.Set("edit", edit);
    enc_attrs.Set("decrypt-fail", "hide");
  }
  // Edits, reactions and poll votes change something already shown, so a receiver that fails to
  // decrypt one is asked to hide the failure.
  if (msg_type == "reaction" || message.has_pollupdatemessage())
    enc_attrs.Set("decrypt-fail", "hide");

  const auto enc_start = util::Clock::now();
  // enc_attrs has to be complete by now, since it goes into the encryption of each device's copy.
  EncryptedNodes encrypted =
      encryptMessageForDevices(ctx, *devices, id, plaintext, dsm_plaintext, enc_attrs);
  timings.DeviceEncryption = Since(enc_start);

  // Reads the type from attrs, so it must run before attrs is moved into the node below.
  binary::Nodes content =
      getMessageContent(binary::Node{"participants", {}, std::move(encrypted.nodes)}, message,
                        attrs, encrypted.includeIdentity, extras);
  return PreparedNode{binary::Node{"message", std::move(attrs), std::move(content)},
                      std::move(devices).value()};
}

// Puts the ciphertexts first and adds the optional nodes after them. A poll sent with meta options
// gets two "meta" nodes, one for the poll type and one from the options.
binary::Nodes ClientImpl::getMessageContent(binary::Node base_node, const Message& message,
                                            const binary::AttrMap& msg_attrs, bool include_identity,
                                            const MessageNodeExtras& extras) {
  binary::Nodes content{std::move(base_node)};
  if (include_identity) content.push_back(makeDeviceIdentityNode());
  const binary::Value* type = msg_attrs.Find("type");
  // A missing type, or one that is not a string, simply counts as not being a poll.
  if (type && type->AsString() && *type->AsString() == "poll") {
    content.push_back(binary::Node{
        "meta", {{"polltype", message.has_pollupdatemessage() ? "vote" : "creation"}}, {}});
  }
  if (extras.BotNode) content.push_back(*extras.BotNode);
  if (extras.MetaNode) content.push_back(*extras.MetaNode);
  if (std::string button = getButtonTypeFromMessage(message); !button.empty()) {
    content.push_back(binary::Node{
        "biz", {}, binary::Nodes{binary::Node{button, getButtonAttributes(message), {}}}});
  }
  return content;
}

}  // namespace client
