// Message secrets and privacy tokens that arrive with history sync: each
// history message may carry the secret later modifications (poll votes,
// bot replies, event responses) are keyed with.
#include "client/client_impl.h"
#include "proto/WAWebProtobufsHistorySync.pb.h"

namespace client {

namespace {

// The parsed address, or the empty JID when text is empty or does not
// parse.
types::JID ParseOrEmpty(const std::string& text) {
  if (text.empty()) return {};
  auto jid = types::ParseJID(text);
  return jid.ok() ? *jid : types::JID{};
}

store::Bytes ToBytes(const std::string& s) { return store::Bytes(s.begin(), s.end()); }

}  // namespace

// Gathers secrets and tokens over all conversations and then writes each kind in one batch. The
// two writes are independent: a failure with the secrets is logged and the tokens are still
// stored. Without an own ID nothing is stored, since the sender of own messages would be unknown.
void ClientImpl::storeHistoricalMessageSecrets(
    const util::Context& ctx,
    const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Conversation>&
        conversations) {
  const std::optional<types::JID> own_id = Store->GetID();
  if (!own_id) return;
  const types::JID own = own_id->ToNonAD();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : conversations) {
    const types::JID chat = ParseOrEmpty(conv.id());
    if (chat.IsEmpty()) continue;
    // Tokens are kept only for chats on the default user server, so a group contributes secrets
    // alone.
    if (chat.Server == types::kDefaultUserServer && !conv.tctoken().empty()) {
      // Zero means the sender timestamp is unset. With a sender timestamp of 0 and a token
      // timestamp of 1700000000, the token is stored with 1700000000 seconds.
      const uint64_t ts = conv.tctokensendertimestamp() != 0 ? conv.tctokensendertimestamp()
                                                             : conv.tctokentimestamp();
      tokens.push_back(
          store::PrivacyToken{chat, ToBytes(conv.tctoken()),
                              store::TimePoint(std::chrono::seconds(static_cast<int64_t>(ts)))});
    }
    for (const auto& history_msg : conv.messages()) {
      const auto& msg = history_msg.message();
      if (msg.messagesecret().empty()) continue;
      types::JID sender;
      // The order matters: in a one-to-one chat the chat address names the other party, so own
      // messages have to be singled out first. Elsewhere the participant in the key is preferred
      // over the one on the message.
      if (msg.key().fromme()) {
        sender = own;
      } else if (chat.Server == types::kDefaultUserServer) {
        sender = chat;
      } else if (!msg.key().participant().empty()) {
        sender = ParseOrEmpty(msg.key().participant());
      } else {
        sender = ParseOrEmpty(msg.participant());
      }
      // Chat, sender and message ID together identify a secret, so an entry lacking the sender or
      // the ID could not be looked up later.
      if (sender.IsEmpty() || msg.key().id().empty()) continue;
      secrets.push_back(
          store::MessageSecretInsert{chat, sender, msg.key().id(), ToBytes(msg.messagesecret())});
    }
  }
  if (!secrets.empty() && Store->MsgSecrets) {
    Log->Debugf("Storing {} message secret keys in history sync", secrets.size());
    if (util::Error err = Store->MsgSecrets->PutMessageSecrets(ctx, secrets); !err.ok()) {
      Log->Errorf("Failed to store message secret keys in history sync: {}", err);
    } else {
      Log->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty() && Store->PrivacyTokens) {
    Log->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    if (util::Error err = Store->PrivacyTokens->PutPrivacyTokens(ctx, tokens); !err.ok()) {
      Log->Errorf("Failed to store privacy tokens in history sync: {}", err);
    } else {
      Log->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

}  // namespace client
