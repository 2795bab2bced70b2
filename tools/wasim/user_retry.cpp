// Retry receipts both ways between simulated devices and the client: a
// device that lost its session asks the client to send a message again; a
// device whose message the client could not decrypt sends it again when
// the client asks.
#include <chrono>
#include <cstring>

#include "binary/attr_utility.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tools/wasim/key_node.h"
#include "tools/wasim/users.h"
#include "util/format.h"

namespace wasim {

namespace {

std::string Now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// The byte content of a child of exactly n bytes.
util::Result<std::vector<uint8_t>> Fixed(const binary::Node& parent, const char* tag, size_t n) {
  auto child = parent.GetOptionalChildByTag(tag);
  // A missing child and a child without byte content both end as null here, so one check covers
  // them and the wrong length. The bytes are copied out because they belong to the local child.
  const binary::Bytes* b = child ? child->Content.AsBytes() : nullptr;
  if (b == nullptr || b->size() != n) return util::NewError("bad or missing <{}>", tag);
  return std::vector<uint8_t>(b->begin(), b->end());
}

// The first byte is the most significant: 00 01 02 gives 1 * 256 + 2 = 258. Up to four bytes fit,
// and the callers pass three or four.
uint32_t ReadBE(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// The client's bundle from the "registration" and "keys" children of its
// retry receipt.
util::Result<store::sig::PreKeyBundle> BundleOf(const binary::Node& receipt, uint16_t device) {
  // The registration id sits directly under the receipt, while the other values are under "keys".
  auto reg = Fixed(receipt, "registration", 4);
  if (!reg.ok()) return reg.error();
  auto keys = receipt.GetOptionalChildByTag("keys");
  if (!keys) return util::NewError("no <keys>");
  auto identity = Fixed(*keys, "identity", 32);
  auto key = keys->GetOptionalChildByTag("key");
  auto skey = keys->GetOptionalChildByTag("skey");
  // This check must come before the next lookups, which dereference key and skey.
  if (!identity.ok() || !key || !skey) return util::NewError("incomplete <keys>");
  auto key_id = Fixed(*key, "id", 3);
  auto key_value = Fixed(*key, "value", 32);
  auto skey_id = Fixed(*skey, "id", 3);
  auto skey_value = Fixed(*skey, "value", 32);
  auto skey_sig = Fixed(*skey, "signature", 64);
  // Past this point each buffer has exactly the length that the copies below read, so they need no
  // checks of their own.
  if (!key_id.ok() || !key_value.ok() || !skey_id.ok() || !skey_value.ok() || !skey_sig.ok()) {
    return util::NewError("malformed prekey in <keys>");
  }
  store::sig::PreKeyBundle bundle;
  bundle.RegistrationID = ReadBE(*reg);
  bundle.DeviceID = device;
  bundle.PreKeyID = ReadBE(*key_id);
  // The one-time prekey is optional in a bundle, so its storage must be created before bytes are
  // copied into it.
  bundle.PreKeyPublic.emplace();
  std::memcpy(bundle.PreKeyPublic->data(), key_value->data(), 32);
  bundle.SignedPreKeyID = ReadBE(*skey_id);
  std::memcpy(bundle.SignedPreKeyPublic.data(), skey_value->data(), 32);
  std::memcpy(bundle.SignedPreKeySignature.data(), skey_sig->data(), 64);
  std::memcpy(bundle.IdentityKey.data(), identity->data(), 32);
  return bundle;
}

// The padding is two bytes that each hold the padding length, the form that the readers in this
// program check as well.
std::string Padded(const std::string& text) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(text);
  return msg.SerializeAsString() + "\x02\x02";
}

}  // namespace

// Deletes just the device's session with the client and leaves its identity and prekeys alone. The
// client still has its side of the session, so its next message in that session fails on this
// device, which can then lead to a retry receipt.
util::Error Users::LoseSession(const types::JID& device) {
  auto client = ClientDevice();
  if (!client.ok()) return client.error();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", device);
  return it->second.device->Sessions->DeleteSession(util::Context::Background(),
                                                    client->SignalAddress().String());
}

// Takes mu_ itself, so callers must not hold it; HandleMessage calls it after releasing the lock.
// The request decides whether the receipt also carries the keys from which the client can build a
// new session.
util::Result<binary::Node> Users::RetryReceipt(const types::JID& from, const RetryRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(from);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", from);
  store::Device& dev = *it->second.device;
  const std::string t = Now();
  binary::AttrMap attrs{{"from", from}, {"id", req.id}, {"type", "retry"}, {"t", t}};
  // Without a recipient the attribute is left out rather than sent empty.
  if (!req.recipient.IsEmpty()) attrs.Set("recipient", req.recipient);
  binary::Nodes children{
      binary::Node{"retry", {{"count", req.count}, {"id", req.id}, {"t", t}, {"v", 1}}, nullptr},
      binary::Node{"registration", {}, BigEndian(dev.RegistrationID, 4)}};
  // Each receipt with keys takes another one-time prekey from the device's own store. If that
  // fails, no receipt is built, because an incomplete key set would be of no use to the client.
  if (req.withKeys) {
    auto one_time = dev.PreKeys->GenOnePreKey(util::Context::Background());
    if (!one_time.ok()) return one_time.error();
    children.push_back(
        binary::Node{"keys",
                     {},
                     binary::Nodes{binary::Node{"type", {}, std::vector<uint8_t>{0x05}},
                                   binary::Node{"identity",
                                                {},
                                                std::vector<uint8_t>(dev.IdentityKey.Pub.begin(),
                                                                     dev.IdentityKey.Pub.end())},
                                   KeyNode("key", *one_time), KeyNode("skey", dev.SignedPreKey)}});
  }
  return binary::Node{"receipt", std::move(attrs), std::move(children)};
}

// Builds a normal message and then damages its ciphertext. Going through DirectMessage also
// records the text under this id, so HandleClientRetry can later answer the client's retry receipt
// with a readable copy. DirectMessage takes mu_, so it is not held here.
util::Result<binary::Node> Users::UndecryptableMessage(const types::JID& from,
                                                       const std::string& id, int count) {
  auto msg = DirectMessage(from, Outgoing{id, "undecryptable " + id, false});
  if (!msg.ok()) return msg.error();
  // DirectMessage puts exactly one child into the message, the "enc" element, so index 0 is the
  // ciphertext.
  auto& enc = (*msg->Content.AsNodes())[0];
  const binary::Bytes* data = enc.Content.AsBytes();
  if (data == nullptr || data->empty()) return util::NewError("no ciphertext to damage");
  std::vector<uint8_t> damaged(data->begin(), data->end());
  // Flipping all eight bits changes the byte whatever its value was.
  damaged.back() ^= 0xff;  // the last byte lies in the MAC
  enc.Content = std::move(damaged);
  // A count of 0 or less leaves the attribute out, so the message looks like a first attempt.
  if (count > 0) enc.Attrs.Set("count", count);
  return msg;
}

// While this is off, HandleClientRetry drops well-formed receipts without an answer and without
// counting them.
void Users::SetAnswerRetries(bool answer) {
  std::lock_guard<std::mutex> lk(mu_);
  answer_retries_ = answer;
}

int Users::RetriesAnswered() const {
  std::lock_guard<std::mutex> lk(mu_);
  return retries_answered_;
}

// Read by HandleMessage for each failed read. Switching it on does not ask again for messages that
// failed earlier.
void Users::SetRetryOnFailure(bool retry) {
  std::lock_guard<std::mutex> lk(mu_);
  retry_on_failure_ = retry;
}

int Users::RetriesRequested() const {
  std::lock_guard<std::mutex> lk(mu_);
  return retries_requested_;
}

// Answers a retry receipt by encrypting the recorded text again under the same id. Receipts for
// unknown ids or devices are ignored without a log entry, whereas malformed ones and failed steps
// are logged. It has no return value because it runs from the node handler.
void Users::HandleClientRetry(const binary::Node& receipt) {
  auto client = ClientDevice();
  if (!client.ok()) return;
  const binary::Value* id_attr = receipt.Attrs.Find("id");
  const binary::Value* to_attr = receipt.Attrs.Find("to");
  auto retry = receipt.GetOptionalChildByTag("retry");
  if (!id_attr || !id_attr->AsString() || !to_attr || !to_attr->AsJID() || !retry) {
    log_->Warnf("Malformed retry receipt from the client: {}", receipt.XMLString());
    return;
  }
  const std::string id = *id_attr->AsString();
  const int64_t count = retry->AttrGetter().OptionalInt("count");
  // Declared outside the locked block so that the message can be built under mu_ and sent after
  // the lock is released.
  binary::Node message;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!answer_retries_) return;
    auto sent = sent_texts_.find(id);
    // The receipt must be addressed to the exact device that sent the message. GroupMessage and
    // DirectPayload record no text, so retries for their ids end here.
    if (sent == sent_texts_.end() || sent->second.from != *to_attr->AsJID()) return;
    auto dev = devices_.find(sent->second.from);
    if (dev == devices_.end()) return;
    const util::Context ctx = util::Context::Background();
    const types::ProtocolAddress addr = client->SignalAddress();
    // New keys must be processed before encrypting. Otherwise EncryptToClient would find the
    // existing session and go on using the one the client could not read.
    if (receipt.GetOptionalChildByTag("keys")) {
      auto bundle = BundleOf(receipt, client->Device);
      if (!bundle.ok()) {
        log_->Warnf("Bad keys in the client's retry receipt for {}: {}", id, bundle.error());
        return;
      }
      if (util::Error err = store::sig::ProcessBundle(ctx, *dev->second.device, addr, *bundle);
          !err.ok()) {
        log_->Warnf("Failed to start a new session for the retry of {}: {}", id, err);
        return;
      }
    }
    // Without a session (the device lost it meanwhile) it starts a new one
    // from the client's uploaded prekeys, as a device would after fetching
    // them.
    auto enc = EncryptToClient(dev->second, *client, Padded(sent->second.text));
    if (!enc.ok()) {
      log_->Warnf("Failed to encrypt the retry of {}: {}", id, enc.error());
      return;
    }
    // The client's own count is returned with the answer, so it can tell which attempt this
    // belongs to.
    enc->Attrs.Set("count", count);
    message =
        binary::Node{"message",
                     {{"id", id}, {"t", Now()}, {"type", "text"}, {"from", sent->second.from}},
                     binary::Nodes{std::move(enc).value()}};
    // Counts answers that were built and encrypted; the result of the send below does not change
    // it.
    ++retries_answered_;
  }
  if (util::Error err = service_.SendNode(message); !err.ok()) {
    log_->Warnf("Failed to send the retry of {}: {}", id, err);
  }
}

}  // namespace wasim
