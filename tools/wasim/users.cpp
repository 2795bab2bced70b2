/*
 * Plays the other users of the service for one client: it answers the client's device, prekey and
 * group queries and reads its messages as the addressed devices would. The constructor hooks two
 * handlers into the service, one for queries (HandleIQ) and one for messages and retry receipts.
 * users_ holds the device lists shown to the client and devices_ the key stores behind them, both
 * guarded by mu_. Callbacks run and nodes are sent with mu_ released, so a callback may call the
 * public methods.
 */
#include "tools/wasim/users.h"

#include <algorithm>
#include <ctime>

#include "binary/attr_utility.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/memory_store.h"
#include "store/signal_session.h"
#include "tools/wasim/key_node.h"
#include "util/format.h"

namespace wasim {

namespace {

// A missing attribute and one of another type, such as a JID, both give null. The result points
// into the node, so it must not outlive it.
const std::string* StringAttr(const binary::Node& n, std::string_view name) {
  const binary::Value* v = n.Attrs.Find(name);
  return v ? v->AsString() : nullptr;
}

std::string TextOf(const WAWebProtobufsE2E::Message& m) {
  if (m.has_conversation()) return m.conversation();
  if (m.has_extendedtextmessage()) return m.extendedtextmessage().text();
  return "";
}

}  // namespace

// Each handler carries its own copy of the gate and enters it before touching this object. If the
// gate is closed, the handler returns without using any member. Each successful Enter needs its
// Leave, also on paths added later.
Users::Users(Service& service, const util::LoggerPtr& log)
    : service_(service), log_(log ? log : util::NoopLogger()) {
  service_.SetIQHandler([this, gate = gate_](const binary::Node& iq) {
    if (!gate->Enter()) return IQAction::Default();
    IQAction action = HandleIQ(iq);
    gate->Leave();
    return action;
  });
  service_.SetNodeHandler([this, gate = gate_](const binary::Node& n) {
    if (!gate->Enter()) return;
    // Other tags are ignored, and so are receipts of any type but "retry", such as delivery
    // receipts.
    if (n.Tag == "message") HandleMessage(n);
    if (n.Tag == "receipt") {
      const binary::Value* type = n.Attrs.Find("type");
      if (type && type->AsString() && *type->AsString() == "retry") HandleClientRetry(n);
    }
    gate->Leave();
  });
}

Users::~Users() {
  // Clearing the handlers comes first so that no new calls begin; the gate then deals with those
  // already taken. Closing it must stay in the destructor body, before the members are destroyed.
  service_.SetIQHandler(nullptr);
  service_.SetNodeHandler(nullptr);
  // A handler the service took just before may still be running.
  gate_->Close();
}

// Replaces the user's device list, but a JID that already has a store keeps it, so its identity
// and sessions survive a second call. Use ResetDevice or ResetUser for new ones.
void Users::AddUser(const std::string& user, const std::vector<uint16_t>& devices) {
  std::lock_guard<std::mutex> lk(mu_);
  users_[user] = devices;
  for (uint16_t d : devices) {
    types::JID jid = types::NewJID(user, types::kDefaultUserServer);
    jid.Device = d;
    if (devices_.count(jid)) continue;
    auto dev = store::NewMemoryDevice();
    dev->SetID(jid);
    devices_[jid] = SimDevice{jid, std::move(dev)};
  }
}

// The one-device form of ResetUser. A device that is not simulated is ignored rather than created.
void Users::ResetDevice(const types::JID& device) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  auto dev = store::NewMemoryDevice();
  dev->SetID(device);
  it->second.device = std::move(dev);
}

// Asked last, for queries that neither the override nor the built-in answers handled.
void Users::SetFallback(std::function<IQAction(const binary::Node&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  fallback_ = std::move(fn);
}

// Asked before the built-in answers. Returning the default action passes the query on, so an
// override can pick out single queries.
void Users::SetOverride(std::function<IQAction(const binary::Node&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  override_ = std::move(fn);
}

// Decides per message how it is acknowledged: with an error or a hash, held back, dropped, or by
// cutting the connection. Without a plan, a plain ack is sent.
void Users::SetAckPlan(std::function<AckPlan(const binary::Node&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  ack_plan_ = std::move(fn);
}

// Called once per device copy, failed reads included, after the record is already visible through
// Received.
void Users::SetOnReceived(std::function<void(const ReceivedMessage&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_received_ = std::move(fn);
}

// Takes the whole list in one step and sends it in the order it was held. An ack that is held
// while this runs waits for the next call. A failed send is logged and that ack is not put back.
void Users::ReleaseHeldAcks() {
  std::vector<binary::Node> held;
  {
    std::lock_guard<std::mutex> lk(mu_);
    held.swap(held_);
  }
  for (const auto& ack : held) {
    if (util::Error err = service_.SendNode(ack); !err.ok())
      log_->Warnf("Failed to send held ack: {}", err);
  }
}

size_t Users::HeldAcks() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_.size();
}

// Unlike EncryptToClient, this does not start a session, so the device must already have one with
// the client, for instance from reading a message. It returns the bare ciphertext and leaves
// building the message node to the caller.
util::Result<store::sig::Ciphertext> Users::Reply(const types::JID& device,
                                                  const std::string& text) {
  auto login = service_.LastLogin();
  if (!login || login->IsRegistration()) return util::NewError("no logged-in client");
  const types::JID client =
      types::NewADJID(std::to_string(login->username), 0, static_cast<uint8_t>(login->device));
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return util::NewError("{} is not a simulated device", device);
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(text);
  std::string plain = msg.SerializeAsString();
  plain.append(1, '\x01');  // one byte of padding
  return store::sig::Encrypt(util::Context::Background(), *it->second.device,
                             client.SignalAddress(), util::AsBytes(plain));
}

std::vector<ReceivedMessage> Users::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

// n is a total over all recorded reads, failed ones included, and not a number of new ones. To
// wait for one more, pass the current count plus one. The result is false if the time runs out
// first.
bool Users::WaitReceived(size_t n, util::Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

int Users::UsyncQueries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return usync_queries_;
}

int Users::PreKeyFetches() const {
  std::lock_guard<std::mutex> lk(mu_);
  return prekey_fetches_;
}

// An unknown user still appears in the device answer, but with an empty device list. The stores
// stay, so clearing the flag brings back the same devices.
void Users::SetUnknown(const std::string& user, bool unknown) {
  std::lock_guard<std::mutex> lk(mu_);
  if (unknown) {
    unknown_.insert(user);
  } else {
    unknown_.erase(user);
  }
}

// Applies to messages handled from now on. Switching it off does not send what is already held;
// that takes ReleaseHeldAcks.
void Users::WithholdAcks(const std::string& user, bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  if (hold) {
    withheld_.insert(user);
  } else {
    withheld_.erase(user);
  }
}

// The caller must hold mu_. The unknown check comes first, so it hides even the client's own
// account. With 0 listed and the client logged in as device 5 of that user, the result is 0, 5; if
// 5 is already listed it is not added twice.
std::vector<uint16_t> Users::ListedDevices(const std::string& user) const {
  std::vector<uint16_t> out;
  if (unknown_.contains(user)) return out;
  if (auto it = users_.find(user); it != users_.end()) out = it->second;
  // The account's own devices include the one that is logged in.
  if (auto login = service_.LastLogin();
      login && !login->IsRegistration() && std::to_string(login->username) == user) {
    const uint16_t own = static_cast<uint16_t>(login->device);
    if (std::find(out.begin(), out.end(), own) == out.end()) out.push_back(own);
  }
  return out;
}

// The override is asked first, then the built-in answers, then the fallback. Both callbacks are
// copied under the lock and called without it, because they may call methods that take mu_, as the
// answers below do themselves.
IQAction Users::HandleIQ(const binary::Node& iq) {
  std::function<IQAction(const binary::Node&)> override_fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    override_fn = override_;
  }
  if (override_fn) {
    if (IQAction action = override_fn(iq); action.kind != IQAction::kDefault) return action;
  }
  const std::string* xmlns = StringAttr(iq, "xmlns");
  const std::string* type = StringAttr(iq, "type");
  // Only "get" queries have built-in answers, so uploads and other changes go to the fallback.
  if (xmlns && type && *type == "get") {
    if (*xmlns == "usync" && iq.GetOptionalChildByTag("usync", "query", "devices")) {
      return IQAction::Answer(AnswerUsync(iq));
    }
    if (*xmlns == "encrypt" && iq.GetOptionalChildByTag("key"))
      return IQAction::Answer(AnswerPreKeys(iq));
    if (*xmlns == "w:g2" && iq.GetOptionalChildByTag("query"))
      return IQAction::Answer(AnswerGroupQuery(iq));
  }
  std::function<IQAction(const binary::Node&)> fallback;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fallback = fallback_;
  }
  return fallback ? fallback(iq) : IQAction::Default();
}

// Answers with one entry per user that can be identified. The count goes up per query, not per
// user asked for.
binary::Node Users::AnswerUsync(const binary::Node& iq) {
  std::lock_guard<std::mutex> lk(mu_);
  ++usync_queries_;
  binary::Nodes users;
  auto list = iq.GetOptionalChildByTag("usync", "list");
  for (const auto& user : list ? list->GetChildren() : binary::Nodes{}) {
    types::JID jid;
    if (const binary::Value* v = user.Attrs.Find("jid"); v && v->AsJID()) {
      // An entry is named by its "jid" or else by the text of its "contact" child. If neither
      // gives a JID, the entry is left out of the answer and the others are still served.
      jid = *v->AsJID();
    } else if (auto contact = user.GetOptionalChildByTag("contact");
               contact && contact->Content.AsString()) {
      auto parsed = types::ParseJID(*contact->Content.AsString());
      if (!parsed.ok()) continue;
      jid = *parsed;
    } else {
      continue;
    }
    binary::Nodes device_nodes;
    for (uint16_t d : ListedDevices(jid.User)) {
      device_nodes.push_back(binary::Node{"device", {{"id", std::to_string(d)}}, {}});
    }
    users.push_back(binary::Node{
        "user",
        {{"jid", jid}},
        binary::Nodes{binary::Node{
            "devices", {}, binary::Nodes{binary::Node{"device-list", {}, device_nodes}}}}});
  }
  return binary::Node{"iq",
                      {{"type", "result"}},
                      binary::Nodes{binary::Node{
                          "usync", {}, binary::Nodes{binary::Node{"list", {}, std::move(users)}}}}};
}

// Looks for each device in two places: the simulated stores first, then the keys a real client
// uploaded to the service. A device found in neither gets an error entry of its own, so one bad
// address does not spoil the answer for the rest.
binary::Node Users::AnswerPreKeys(const binary::Node& iq) {
  std::lock_guard<std::mutex> lk(mu_);
  ++prekey_fetches_;
  binary::Nodes users;
  for (const auto& user : iq.GetChildByTag("key").GetChildren()) {
    const binary::Value* v = user.Attrs.Find("jid");
    if (v == nullptr || v->AsJID() == nullptr) continue;
    const types::JID jid = *v->AsJID();
    auto it = devices_.find(jid);
    if (it == devices_.end()) {
      // A device that uploaded its own keys (a group send also encrypts the
      // sender key for the sending device itself).
      if (auto keys = service_.KeysOf(jid)) {
        binary::Nodes kn{
            binary::Node{"registration", {}, BigEndian(keys->registration_id, 4)},
            binary::Node{"type", {}, std::vector<uint8_t>{0x05}},
            binary::Node{"identity",
                         {},
                         std::vector<uint8_t>(keys->identity.begin(), keys->identity.end())}};
        for (const auto& [pid, pub] : keys->prekeys) {
          // Shares the set of used ids with EncryptToClient, so a one-time prekey goes out once
          // over both paths. If all are used, the entry has no "key" child and offers the signed
          // prekey alone.
          if (!used_client_prekeys_.insert(pid).second) continue;
          store::PreKey one;
          one.KeyID = pid;
          one.Pub = pub;
          kn.push_back(KeyNode("key", one));
          break;
        }
        store::PreKey signed_key;
        signed_key.KeyID = keys->signed_prekey_id;
        signed_key.Pub = keys->signed_prekey;
        signed_key.Signature = keys->signed_prekey_signature;
        kn.push_back(KeyNode("skey", signed_key));
        users.push_back(binary::Node{"user", {{"jid", jid}}, std::move(kn)});
        continue;
      }
      users.push_back(binary::Node{
          "user",
          {{"jid", jid}},
          binary::Nodes{binary::Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}}});
      continue;
    }
    store::Device& dev = *it->second.device;
    // Each fetch takes another one-time prekey from the device's store. If that fails, the "key"
    // child is left out below and the device is still answered with its signed prekey.
    auto one_time = dev.PreKeys->GenOnePreKey(util::Context::Background());
    binary::Nodes keys{
        binary::Node{"registration", {}, BigEndian(dev.RegistrationID, 4)},
        binary::Node{"type", {}, std::vector<uint8_t>{0x05}},
        binary::Node{"identity",
                     {},
                     std::vector<uint8_t>(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end())}};
    if (one_time.ok()) keys.push_back(KeyNode("key", *one_time));
    keys.push_back(KeyNode("skey", dev.SignedPreKey));
    users.push_back(binary::Node{"user", {{"jid", jid}}, std::move(keys)});
  }
  return binary::Node{
      "iq", {{"type", "result"}}, binary::Nodes{binary::Node{"list", {}, std::move(users)}}};
}

// Reads one device's copy of a message. Failures are reported in rec.error and not by a return
// code, so the caller gets a record to store either way. The caller holds mu_, since decrypting
// advances the session in the device's store. The distribution is handed out separately because
// ReadGroupText has to process it.
ReceivedMessage Users::Decrypt(SimDevice& dev, const types::JID& sender, const std::string& id,
                               const binary::Node& enc, std::string* distribution) {
  ReceivedMessage rec;
  rec.device = dev.jid;
  rec.id = id;
  const std::string* type = StringAttr(enc, "type");
  rec.encType = type ? *type : "";
  const binary::Bytes* data = enc.Content.AsBytes();
  if (data == nullptr || (rec.encType != "pkmsg" && rec.encType != "msg")) {
    rec.error = "unexpected enc element";
    return rec;
  }
  store::sig::Ciphertext ct;
  ct.Type =
      rec.encType == "pkmsg" ? store::sig::MessageType::kPreKey : store::sig::MessageType::kSignal;
  ct.Data.assign(data->begin(), data->end());
  auto plain =
      store::sig::Decrypt(util::Context::Background(), *dev.device, sender.SignalAddress(), ct);
  if (!plain.ok()) {
    rec.error = plain.error().Message();
    return rec;
  }
  std::vector<uint8_t>& p = *plain;
  if (!p.empty()) {
    // The last byte is the padding length, from 1 to 15, and all bytes it covers must be equal to
    // it: an ending of 03 03 03 is cut by three. The comparison with the size comes before the
    // range check, which would otherwise reach in front of the data.
    const uint8_t pad = p.back();
    rec.paddingOK = pad >= 1 && pad <= 15 && pad <= p.size() &&
                    std::all_of(p.end() - pad, p.end(), [pad](uint8_t b) { return b == pad; });
    if (rec.paddingOK) p.resize(p.size() - pad);
  }
  if (!rec.paddingOK) {
    rec.error = "bad padding";
    return rec;
  }
  WAWebProtobufsE2E::Message msg;
  if (!msg.ParseFromArray(p.data(), static_cast<int>(p.size()))) {
    rec.error = "undecodable message";
    return rec;
  }
  // No return here, because a message can carry a sender key and text together.
  if (msg.has_senderkeydistributionmessage()) {
    rec.senderKeyGroup = msg.senderkeydistributionmessage().groupid();
    if (distribution)
      *distribution = msg.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
  }
  // A copy for the sender's own other devices wraps the real message and names the chat it went
  // to, so the text has to be taken from inside.
  if (msg.has_devicesentmessage()) {
    rec.destination = msg.devicesentmessage().destinationjid();
    rec.text = TextOf(msg.devicesentmessage().message());
  } else {
    rec.text = TextOf(msg);
  }
  return rec;
}

// Works in stages: collect the encrypted copies, let each simulated device read its own under mu_,
// report the results, plan retry requests, and last acknowledge the message. The lock is released
// between the stages for callbacks and sends.
void Users::HandleMessage(const binary::Node& node) {
  const std::string* id_attr = StringAttr(node, "id");
  const std::string id = id_attr ? *id_attr : "";
  const binary::Value* to_attr = node.Attrs.Find("to");
  types::JID sender;
  // Without a logged-in client the sender stays an empty JID.
  if (auto login = service_.LastLogin(); login && !login->IsRegistration()) {
    sender =
        types::NewADJID(std::to_string(login->username), 0, static_cast<uint8_t>(login->device));
  }
  std::vector<ReceivedMessage> got;
  std::function<AckPlan(const binary::Node&)> plan_fn;
  std::function<void(const ReceivedMessage&)> on_received;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The callbacks are copied here so that replacing one during the read does not affect this
    // message.
    plan_fn = ack_plan_;
    on_received = on_received_;
    std::vector<std::pair<types::JID, binary::Node>> encs;
    if (auto participants = node.GetOptionalChildByTag("participants")) {
      for (const auto& to : participants->GetChildren()) {
        const binary::Value* jid = to.Attrs.Find("jid");
        auto enc = to.GetOptionalChildByTag("enc");
        if (to.Tag == "to" && jid && jid->AsJID() && enc) encs.emplace_back(*jid->AsJID(), *enc);
      }
    } else if (auto enc = node.GetOptionalChildByTag("enc"); enc && to_attr && to_attr->AsJID()) {
      // A message for one device: a peer message, or an answer to a retry
      // receipt (in a group, "participant" names the device).
      const binary::Value* participant = node.Attrs.Find("participant");
      // For a group, "to" is the group itself, which is no device, so "participant" is preferred
      // when it is present.
      encs.emplace_back(
          participant && participant->AsJID() ? *participant->AsJID() : *to_attr->AsJID(), *enc);
    }
    // A group message carries the text once, under the sender's sender key.
    std::optional<binary::Node> skmsg;
    for (const auto& child : node.GetChildren()) {
      const std::string* type = StringAttr(child, "type");
      if (child.Tag == "enc" && type && *type == "skmsg") skmsg = child;
    }
    for (const auto& [jid, enc] : encs) {
      auto it = devices_.find(jid);
      // Copies for devices that are not simulated are skipped without an error and leave no
      // record.
      if (it == devices_.end()) continue;
      // A message sent again after a lost connection (same id) is
      // acknowledged again but not delivered a second time to a device that
      // read it. An answer to a retry receipt (its "enc" carries the retry
      // count) is always delivered: the device asked for it.
      const std::string key = jid.String() + "/" + id;
      const bool retry_answer = enc.Attrs.Find("count") != nullptr;
      if (!retry_answer && delivered_.count(key) != 0) continue;
      std::string distribution;
      got.push_back(Decrypt(it->second, sender, id, enc, &distribution));
      // The group text is tried only if the device's own copy was readable, since that copy may
      // bring the sender key. Otherwise the first error stays in the record.
      if (skmsg && to_attr && to_attr->AsJID() && got.back().error.empty()) {
        ReadGroupText(it->second, *to_attr->AsJID(), sender, distribution, *skmsg, got.back());
      }
      // Marked only after a full read, so a failed copy can still be read when the client sends
      // the same id again.
      if (got.back().error.empty()) delivered_.insert(key);
      if (!got.back().error.empty()) {
        log_->Warnf("Device {} could not read {}: {}", jid, id, got.back().error);
      }
      received_.push_back(got.back());
    }
  }
  cv_.notify_all();
  // Called from the local copies with mu_ released, so the callback may use Received or change
  // settings.
  if (on_received) {
    for (const auto& r : got) on_received(r);
  }
  // Failed reads asked again, once the message is acknowledged.
  std::vector<std::pair<types::JID, RetryRequest>> ask_again;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& r : got) {
      if (!retry_on_failure_ || r.error.empty()) continue;
      // Counted per device and message id. The first failure gives 1, and the sixth gives 6 and is
      // no longer asked for, so a message that stays unreadable cannot cause endless retries.
      const int count = ++failed_reads_[{r.device, r.id}];
      if (count > 5) continue;
      RetryRequest req;
      req.id = r.id;
      req.count = count;
      bool has_session = true;
      if (auto it = devices_.find(r.device); it != devices_.end()) {
        auto has =
            it->second.device->ContainsSession(util::Context::Background(), sender.SignalAddress());
        has_session = has.ok() && *has;
      }
      // The first request goes without keys if the device still has a session, giving the client a
      // chance to send again in it. From the second failure on, or without a session, keys go
      // along so that the client can start a new one.
      req.withKeys = count >= 2 || !has_session;
      // True for a group and for a copy on one of the sender's own devices: there the chat is not
      // the reading device itself, so the receipt has to name it.
      if (to_attr && to_attr->AsJID() && to_attr->AsJID()->User != r.device.User) {
        req.recipient = *to_attr->AsJID();
      }
      ask_again.emplace_back(r.device, std::move(req));
      ++retries_requested_;
    }
  }

  AckPlan plan = plan_fn ? plan_fn(node) : AckPlan{};
  if (to_attr && to_attr->AsJID()) {
    std::lock_guard<std::mutex> lk(mu_);
    // Added to the plan, so it holds the ack even when the plan did not ask for it, and keeps any
    // error the plan set.
    if (withheld_.contains(to_attr->AsJID()->User)) plan.hold = true;
  }
  // A phone number is all digits: the service refuses any other user on
  // the user server (a "+62…" written by hand, for example).
  if (plan.error == 0 && to_attr && to_attr->AsJID() &&
      to_attr->AsJID()->Server == types::kDefaultUserServer) {
    const std::string& user = to_attr->AsJID()->User;
    if (user.empty() || user.find_first_not_of("0123456789") != std::string::npos) {
      plan.error = 400;
    }
  }
  // A dropped, disconnected or held message returns before the loop at the end, so no retry
  // receipts go out for it. The devices have already read it by now, whatever the plan says.
  if (plan.drop) return;
  // The client gets no ack and may send the same id again after reconnecting, which the check
  // against delivered_ above then recognises.
  if (plan.disconnect) {
    service_.DropConnection();
    return;
  }
  binary::Node ack{
      "ack", {{"class", "message"}, {"id", id}, {"t", std::to_string(std::time(nullptr))}}, {}};
  // The ack comes from the address the client wrote to, copied as it was received.
  if (to_attr) ack.Attrs.Set("from", *to_attr);
  if (plan.error != 0) ack.Attrs.Set("error", std::to_string(plan.error));
  if (!plan.phash.empty()) ack.Attrs.Set("phash", plan.phash);
  // The finished ack is stored with its error and hash, so a later change of plan does not alter
  // it.
  if (plan.hold) {
    std::lock_guard<std::mutex> lk(mu_);
    held_.push_back(std::move(ack));
    return;
  }
  if (util::Error err = service_.SendNode(ack); !err.ok())
    log_->Warnf("Failed to acknowledge {}: {}", id, err);
  for (const auto& [device, req] : ask_again) {
    // RetryReceipt takes mu_ itself, so it must not be held here. It can fail if the device was
    // removed since the read; that is logged and the next request is still tried.
    auto receipt = RetryReceipt(device, req);
    util::Error err = receipt.ok() ? service_.SendNode(*receipt) : receipt.error();
    if (!err.ok()) log_->Warnf("Failed to ask again for {}: {}", req.id, err);
  }
}

}  // namespace wasim
