// Simulated users sending to the logged-in client: one-to-one payloads
// ("pkmsg" from the client's uploaded prekeys, then "msg"), group payloads
// with sender keys, and messages the service could not deliver.
#include <chrono>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "tools/wasim/users.h"
#include "util/crypto.h"

namespace wasim {

namespace {

std::string Plaintext(const WAWebProtobufsE2E::Message& msg, bool bad_padding) {
  std::string plain = msg.SerializeAsString();
  if (bad_padding) {
    plain.append("\x02\x03");
  } else {
    plain.append("\x03\x03\x03");
  }
  return plain;
}

binary::AttrMap MessageAttrs(const std::string& id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return binary::AttrMap{
      {"id", id},
      {"t", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count())},
      {"type", "text"}};
}

}  // namespace

util::Result<types::JID> Users::ClientDevice() const {
  auto login = service_.LastLogin();
  if (!login || login->IsRegistration()) return util::NewError("no logged-in client");
  return types::NewADJID(std::to_string(login->username), 0, static_cast<uint8_t>(login->device));
}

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
  const bool prekey = ct->Type == store::sig::MessageType::kPreKey;
  return binary::Node{"enc", {{"v", "2"}, {"type", prekey ? "pkmsg" : "msg"}}, std::move(ct->Data)};
}

util::Result<binary::Node> Users::DirectMessage(const types::JID& from, const Outgoing& out) {
  auto client = ClientDevice();
  if (!client.ok()) return client.error();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(from);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", from);
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(out.text);
  auto enc = EncryptToClient(it->second, *client, Plaintext(msg, out.badPadding));
  if (!enc.ok()) return enc.error();
  sent_texts_[out.id] = SentText{from, out.text};
  binary::AttrMap attrs = MessageAttrs(out.id);
  attrs.Set("from", from);
  return binary::Node{"message", std::move(attrs), binary::Nodes{std::move(enc).value()}};
}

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
  auto skdm = store::sig::CreateSenderKeyDistribution(ctx, *it->second.device, name);
  if (!skdm.ok()) return skdm.error();
  if (with_distribution) {
    WAWebProtobufsE2E::Message dist;
    dist.mutable_senderkeydistributionmessage()->set_groupid(group.String());
    dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(skdm->begin(), skdm->end()));
    auto enc = EncryptToClient(it->second, *client, Plaintext(dist, false));
    if (!enc.ok()) return enc.error();
    children.push_back(std::move(enc).value());
  }
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(out.text);
  std::string plain = Plaintext(msg, out.badPadding);
  auto sk = store::sig::GroupEncrypt(ctx, *it->second.device, name, util::AsBytes(plain));
  if (!sk.ok()) return sk.error();
  children.push_back(binary::Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, std::move(sk).value()});
  binary::AttrMap attrs = MessageAttrs(out.id);
  attrs.Set("from", group);
  attrs.Set("participant", from);
  return binary::Node{"message", std::move(attrs), std::move(children)};
}

binary::Node Users::UnavailableMessage(const types::JID& from, const std::string& id,
                                       const std::string& type) {
  binary::AttrMap attrs = MessageAttrs(id);
  attrs.Set("from", from);
  return binary::Node{"message", std::move(attrs),
                      binary::Nodes{binary::Node{"unavailable", {{"type", type}}, nullptr}}};
}

}  // namespace wasim
