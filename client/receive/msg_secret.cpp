// Payloads encrypted with a message's secret ("msmsg": bot replies), and
// the key derivation shared with other secret-keyed modifications.
#include "client/receive/msg_secret.h"

#include "client/client_impl.h"
#include "util/crypto.h"

namespace client {

// Derives keys from a message's secret and opens payloads encrypted with it.
// decryptMsgSecretMessage chooses the ids and senders, loads the stored secret, parses the enc
// content and hands all of it to decryptBotMessage. That function derives an intermediate secret,
// has generateMsgSecretKey turn it into the final key and additional data, and decrypts with GCM.
// Ids and senders are part of the derivation, so one wrong choice shows up only as a failed
// decryption.
MsgSecretKey generateMsgSecretKey(std::string_view modification_type,
                                  const types::JID& modification_sender,
                                  std::string_view orig_msg_id, const types::JID& orig_sender,
                                  std::span<const uint8_t> orig_secret) {
  const std::string orig_sender_text = orig_sender.ToNonAD().String();
  const std::string mod_sender_text = modification_sender.ToNonAD().String();
  // The parts are joined without separators, so their order is part of the key. For id "A1" and
  // type "Poll Vote" the text is "A1", original sender, modifying sender, "Poll Vote".
  std::string use_case;
  use_case.append(orig_msg_id).append(orig_sender_text).append(mod_sender_text);
  use_case.append(modification_type);
  MsgSecretKey out;
  auto key = util::crypto::Hkdf(orig_secret, {}, util::AsBytes(use_case), 32);
  // 32 bytes are always within HKDF's limit.
  std::copy(key->begin(), key->end(), out.key.begin());
  // The additional data is the id, one zero byte and the modifying sender. Other types leave it
  // unset, which callers must read as empty.
  if (modification_type.empty() || modification_type == "Poll Vote" ||
      modification_type == "Event Response") {
    std::vector<uint8_t> ad(orig_msg_id.begin(), orig_msg_id.end());
    ad.push_back(0);
    ad.insert(ad.end(), mod_sender_text.begin(), mod_sender_text.end());
    out.additionalData = std::move(ad);
  }
  return out;
}

util::Result<std::vector<uint8_t>> decryptBotMessage(
    std::span<const uint8_t> message_secret, const WAWebProtobufsE2E::MessageSecretMessage& msg,
    const types::MessageInfo& info, std::string_view message_id, const types::JID& target_sender) {
  // The stored secret is not used directly: this 32-byte result takes its place as input to the
  // second derivation.
  auto derived = util::crypto::Hkdf(message_secret, {}, util::AsBytes("Bot Message"), 32);
  if (!derived.ok()) return derived.error();
  MsgSecretKey key = generateMsgSecretKey("", info.Sender, message_id, target_sender, *derived);
  const std::vector<uint8_t> ad = key.additionalData.value_or(std::vector<uint8_t>{});
  auto plain =
      util::gcm::Decrypt(key.key, util::AsBytes(msg.enciv()), util::AsBytes(msg.encpayload()), ad);
  if (!plain.ok()) return util::Wrap(plain.error(), "failed to decrypt secret message");
  return std::vector<uint8_t>(plain->begin(), plain->end());
}

util::Result<ClientImpl::DecryptedPayload> ClientImpl::decryptMsgSecretMessage(
    const util::Context& ctx, const types::MessageInfo& info, const binary::Node& enc) {
  const auto own_id = Store->GetJID();
  types::JID target_sender = info.MsgMetaInfo.TargetSender;
  if (target_sender.IsEmpty()) {
    target_sender = info.Sender.Server == types::kBotServer ? Store->GetLID() : own_id;
  }
  // target_sender goes into the key, secret_sender into the store lookup. They part ways when no
  // target sender is given and a bot is writing: the key then uses the LID, the lookup own_id.
  const types::JID secret_sender =
      info.MsgMetaInfo.TargetSender.IsEmpty() ? own_id : info.MsgMetaInfo.TargetSender;
  std::string message_id = info.ID;
  // Inner and last edits are keyed by the id of the message they edit, not by their own. The
  // secret lookup below uses TargetID in either case.
  if (info.MsgBotInfo.EditType == types::kBotEditTypeInner ||
      info.MsgBotInfo.EditType == types::kBotEditTypeLast) {
    message_id = info.MsgBotInfo.EditTargetID;
  }
  if (!Store->MsgSecrets) {
    return util::NewError("message secret for {} not found", info.MsgMetaInfo.TargetID);
  }
  auto secret =
      Store->MsgSecrets->GetMessageSecret(ctx, info.Chat, secret_sender, info.MsgMetaInfo.TargetID);
  if (!secret.ok()) {
    return util::NewError("failed to get message secret for {}: {}", info.MsgMetaInfo.TargetID,
                          secret.error());
  }
  // The store can succeed with an empty secret, which means there is none.
  if (secret->empty()) {
    return util::NewError("message secret for {} not found", info.MsgMetaInfo.TargetID);
  }
  const binary::Bytes* raw = enc.Content.AsBytes();
  WAWebProtobufsE2E::MessageSecretMessage msg;
  if (raw == nullptr || !msg.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return util::NewError("failed to unmarshal MessageSecretMessage protobuf: {}",
                          "invalid protobuf");
  }
  auto plain = decryptBotMessage(*secret, msg, info, message_id, target_sender);
  if (!plain.ok()) return plain.error();
  return DecryptedPayload{std::move(plain).value(), std::nullopt};
}

}  // namespace client
