// Simulated users sending to the logged-in client: one-to-one payloads
// ("pkmsg" from the client's uploaded prekeys, then "msg"), group payloads
// with sender keys, and messages the service could not deliver.
#include <chrono>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "tools/wasim/users.h"
#include "util/crypto.h"

namespace wasim {

namespace {

// Both endings claim three bytes of padding. The good one is 03 03 03. The bad one ends in 02 03,
// so the last byte says 3 while the byte before it is 2, and a reader that compares all padding
// bytes refuses it.
std::string Plaintext(const WAWebProtobufsE2E::Message& msg, bool bad_padding) {
  std::string plain = msg.SerializeAsString();
  if (bad_padding) {
    plain.append("\x02\x03");
  } else {
    plain.append("\x03\x03\x03");
  }
  return plain;
}

// The time is the caller's sentAt, or now if none is set, in whole seconds. The type is "media"
// only if explicit content is given that is neither conversation nor extended text; a message made
// from plain text is "text".
binary::AttrMap MessageAttrs(const Users::Outgoing& out) {
  const auto at = out.sentAt.value_or(std::chrono::system_clock::now()).time_since_epoch();
  return binary::AttrMap{
      {"id", out.id},
      {"t", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at).count())},
      {"type",
       out.content && !out.content->has_conversation() && !out.content->has_extendedtextmessage()
           ? "media"
           : "text"}};
}

// Explicit content wins over the text field, which is then not sent.
WAWebProtobufsE2E::Message Content(const Users::Outgoing& out) {
  if (out.content) return *out.content;
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(out.text);
  return msg;
}

}  // namespace

// The simulated client is whichever device logged in last; a login that is still a registration
// has no account to address yet. It reads only the service and not the state under mu_, so callers
// run it before they take the lock.
util::Result<types::JID> Users::ClientDevice() const {
  auto login = service_.LastLogin();
  if (!login || login->IsRegistration()) return util::NewError("no logged-in client");
  return types::NewADJID(std::to_string(login->username), 0, static_cast<uint8_t>(login->device));
}

// Encrypts for the client in the device's existing session, or first starts one from the prekeys
// the client uploaded. The caller must hold mu_, because this changes the device's store and the
// shared set of used prekeys. The plaintext must already be padded.
util::Result<binary::Node> Users::EncryptToClient(SimDevice& dev, const types::JID& client,
                                                  const std::string& plaintext) {
  const util::Context ctx = util::Context::Background();
  const types::ProtocolAddress addr = client.SignalAddress();
  auto has = dev.device->ContainsSession(ctx, addr);
  if (!has.ok()) return has.error();
  if (!*has) {
    auto keys = service_.KeysOf(client);
    if (!keys) return util::NewError("the client uploaded no prekeys");
    store::sig::PreKeyBundle bundle;
    bundle.RegistrationID = keys->registration_id;
    bundle.DeviceID = client.Device;
    // Like the service, hand each one-time prekey out once.
    for (const auto& [id, pub] : keys->prekeys) {
      // The insert succeeds only for an id not handed out before. The set is shared with
      // AnswerPreKeys, so a prekey used there is skipped here. Once all ids are used the loop
      // finds nothing and the bundle goes on with just the signed prekey.
      if (used_client_prekeys_.insert(id).second) {
        bundle.PreKeyID = id;
        bundle.PreKeyPublic = pub;
        break;
      }
    }
    bundle.SignedPreKeyID = keys->signed_prekey_id;
    bundle.SignedPreKeyPublic = keys->signed_prekey;
    bundle.SignedPreKeySignature = keys->signed_prekey_signature;
    bundle.IdentityKey = keys->identity;
    if (util::Error err = store::sig::ProcessBundle(ctx, *dev.device, addr, bundle); !err.ok()) {
      return util::Wrap(err, "failed to start a session with the client");
    }
  }
  auto ct = store::sig::Encrypt(ctx, *dev.device, addr, util::AsBytes(plaintext));
  if (!ct.ok()) return ct.error();
  // The ciphertext type decides the label. A session started here gives "pkmsg", and it stays so
  // until the device has read something from the client in that session.
  const bool prekey = ct->Type == store::sig::MessageType::kPreKey;
  return binary::Node{"enc", {{"v", "2"}, {"type", prekey ? "pkmsg" : "msg"}}, std::move(ct->Data)};
}

// The returned message is not sent here; the caller decides when it goes out.
util::Result<binary::Node> Users::DirectMessage(const types::JID& from, const Outgoing& out) {
  auto client = ClientDevice();
  if (!client.ok()) return client.error();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(from);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", from);
  auto enc = EncryptToClient(it->second, *client, Plaintext(Content(out), out.badPadding));
  if (!enc.ok()) return enc.error();
  // Recorded only after encryption succeeded, so that HandleClientRetry can find the text by id.
  // Using an id twice replaces the earlier entry.
  sent_texts_[out.id] = SentText{from, out.text};
  binary::AttrMap attrs = MessageAttrs(out);
  attrs.Set("from", from);
  return binary::Node{"message", std::move(attrs), binary::Nodes{std::move(enc).value()}};
}

// Returns one message with up to two payloads: the sender key distribution encrypted for the
// client alone, then the text under the sender key.
util::Result<binary::Node> Users::GroupMessage(const types::JID& from, const types::JID& group,
                                               const Outgoing& out, bool with_distribution) {
  auto client = ClientDevice();
  if (!client.ok()) return client.error();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(from);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", from);
  const util::Context ctx = util::Context::Background();
  const store::SenderKeyName name{group.String(), from.SignalAddress()};
  binary::Nodes children;
  // Runs even when the distribution is not sent, because on first use it creates the sender key
  // that GroupEncrypt needs. It must come before the encryption: the distribution holds the
  // current position of the key chain, and one made afterwards would start behind this message and
  // could not open it.
  auto skdm = store::sig::CreateSenderKeyDistribution(ctx, *it->second.device, name);
  if (!skdm.ok()) return skdm.error();
  if (with_distribution) {
    WAWebProtobufsE2E::Message dist;
    dist.mutable_senderkeydistributionmessage()->set_groupid(group.String());
    dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(skdm->begin(), skdm->end()));
    // The distribution gets correct padding whatever out.badPadding says, so a padding error
    // affects the group text alone.
    auto enc = EncryptToClient(it->second, *client, Plaintext(dist, false));
    if (!enc.ok()) return enc.error();
    children.push_back(std::move(enc).value());
  }
  std::string plain = Plaintext(Content(out), out.badPadding);
  auto sk = store::sig::GroupEncrypt(ctx, *it->second.device, name, util::AsBytes(plain));
  if (!sk.ok()) return sk.error();
  children.push_back(binary::Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, std::move(sk).value()});
  binary::AttrMap attrs = MessageAttrs(out);
  // A group message comes from the group, and the sending device is named in "participant".
  attrs.Set("from", group);
  attrs.Set("participant", from);
  return binary::Node{"message", std::move(attrs), std::move(children)};
}

// Sends bytes chosen by the caller instead of a message built here. They are padded for version 2
// and left as they are for other versions. The text is not recorded, so a retry receipt for this
// id gets no answer.
util::Result<binary::Node> Users::DirectPayload(const types::JID& from, const std::string& id,
                                                std::string plaintext, int version) {
  auto client = ClientDevice();
  if (!client.ok()) return client.error();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(from);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", from);
  if (version == 2) plaintext.append("\x03\x03\x03");
  auto enc = EncryptToClient(it->second, *client, plaintext);
  if (!enc.ok()) return enc.error();
  // Replaces the version "2" that EncryptToClient has set.
  enc->Attrs.Set("v", std::to_string(version));
  binary::AttrMap attrs = MessageAttrs(Users::Outgoing(id, ""));
  attrs.Set("from", from);
  return binary::Node{"message", std::move(attrs), binary::Nodes{std::move(enc).value()}};
}

// Needs no simulated device and no session: the reply is sealed with keys derived from the secret,
// so the client must hold the same secret for the message named by targetID. Neither the inner
// reply nor the outer body gets padding.
binary::Node BotReply(const types::JID& bot, const std::string& id, const std::string& targetID,
                      const types::JID& targetSender, std::span<const uint8_t> secret,
                      const std::string& text) {
  // The bot's key for its replies, then the key of this reply: the reply id,
  // the asker and the bot name the use; the reply id and the bot are the
  // additional data.
  const std::string bot_text = bot.ToNonAD().String();
  auto bot_key = util::crypto::Hkdf(secret, {}, util::AsBytes("Bot Message"), 32);
  // The three parts are joined without separators and in this order. The reader must build the
  // same bytes, or it derives another key and the decryption fails.
  const std::string use = id + targetSender.ToNonAD().String() + bot_text;
  auto key = util::crypto::Hkdf(*bot_key, {}, util::AsBytes(use), 32);
  // Here a zero byte separates the reply id from the bot. The additional data is authenticated but
  // not sent, so the client has to rebuild it from the message attributes.
  std::string ad = id;
  ad.push_back('\0');
  ad += bot_text;
  WAWebProtobufsE2E::Message reply;
  reply.set_conversation(text);
  // A new random value for each reply, sent along in the clear because the client needs it for
  // opening the payload.
  const std::vector<uint8_t> iv = util::crypto::RandomBytes(12);
  auto cipher = util::gcm::Prepare(*key);
  WAWebProtobufsE2E::MessageSecretMessage secret_msg;
  secret_msg.set_version(1);
  secret_msg.set_enciv(std::string(iv.begin(), iv.end()));
  const auto sealed =
      (*cipher)->Seal(iv, util::AsBytes(reply.SerializeAsString()), util::AsBytes(ad));
  secret_msg.set_encpayload(std::string(sealed.begin(), sealed.end()));
  const std::string body = secret_msg.SerializeAsString();
  binary::AttrMap attrs = MessageAttrs(Users::Outgoing(id, ""));
  attrs.Set("from", bot);
  binary::Nodes children;
  children.push_back(binary::Node{
      "meta", {{"target_id", targetID}, {"target_sender_jid", targetSender}}, nullptr});
  children.push_back(binary::Node{
      "enc", {{"v", "2"}, {"type", "msmsg"}}, std::vector<uint8_t>(body.begin(), body.end())});
  return binary::Node{"message", std::move(attrs), std::move(children)};
}

// The message has an "unavailable" child in place of any "enc", so there is nothing to decrypt. No
// simulated device has to exist for the sender.
binary::Node Users::UnavailableMessage(const types::JID& from, const std::string& id,
                                       const std::string& type) {
  binary::AttrMap attrs = MessageAttrs(Outgoing(id, ""));
  attrs.Set("from", from);
  return binary::Node{"message", std::move(attrs),
                      binary::Nodes{binary::Node{"unavailable", {{"type", type}}, nullptr}}};
}

}  // namespace wasim
