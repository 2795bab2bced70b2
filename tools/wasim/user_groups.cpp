// Groups on the simulated service: metadata answers ("w:g2"), member
// changes with their notifications, and member devices reading what the
// client sends to a group (the sender key distribution in their own copy,
// then the text under the sender key).
#include <algorithm>
#include <ctime>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/signal_session.h"
#include "tools/wasim/notifications.h"
#include "tools/wasim/users.h"
#include "util/format.h"

namespace wasim {

namespace {

// Plain conversation text is taken before extended text. Any other kind of message gives an empty
// string, which is not treated as an error.
std::string TextOf(const WAWebProtobufsE2E::Message& m) {
  if (m.has_conversation()) return m.conversation();
  if (m.has_extendedtextmessage()) return m.extendedtextmessage().text();
  return "";
}

}  // namespace

// Calling this again for the same group replaces its members and options but leaves its version
// running. Members are stored without a device part, which is the form ChangeGroupMembers compares
// with. Their order matters: AnswerGroupQuery reports the first one as creator and superadmin.
void Users::AddGroup(const types::JID& group, const std::vector<types::JID>& members,
                     GroupOptions options) {
  std::lock_guard<std::mutex> lk(mu_);
  SimGroup& g = groups_[group];
  g.members.clear();
  for (const auto& m : members) g.members.push_back(m.ToNonAD());
  g.options = std::move(options);
}

// An unknown group is created here without members, so an error can be set before AddGroup. A
// later AddGroup replaces the options and with them this code. Code 0 makes queries succeed again.
void Users::SetGroupError(const types::JID& group, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  groups_[group].options.errorCode = code;
}

// An unknown group gives an empty list, the same as a group without members.
std::vector<types::JID> Users::GroupMembers(const types::JID& group) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = groups_.find(group);
  return it == groups_.end() ? std::vector<types::JID>{} : it->second.members;
}

int Users::GroupQueries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return group_queries_;
}

// Changes the member list under the lock, then builds the notification from copies of the two
// version numbers. The notification names each member passed in, including those the change did
// not affect.
util::Result<binary::Node> Users::ChangeGroupMembers(const types::JID& group, bool add,
                                                     const std::vector<types::JID>& members,
                                                     const types::JID& by) {
  std::string prev, next;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return util::NewError("{} is not a simulated group", group);
    SimGroup& g = it->second;
    for (const auto& m : members) {
      // Adding a present member or removing an absent one does nothing, so repeated calls create
      // no duplicates.
      auto pos = std::find(g.members.begin(), g.members.end(), m.ToNonAD());
      if (add && pos == g.members.end()) g.members.push_back(m.ToNonAD());
      if (!add && pos != g.members.end()) g.members.erase(pos);
    }
    // The version goes up once per call, however many members are passed. At version 3 the
    // notification says prev_v_id 3 and v_id 4, and the next call starts from 4, so the
    // notifications form an unbroken chain.
    prev = std::to_string(g.version);
    next = std::to_string(++g.version);
  }
  binary::Nodes participants;
  for (const auto& m : members) {
    participants.push_back(binary::Node{"participant", {{"jid", m.ToNonAD()}}, nullptr});
  }
  binary::AttrMap attrs{{"prev_v_id", prev}, {"v_id", next}};
  if (add) attrs.Set("reason", "invite");
  binary::Node note = Notification(
      "w:gp2", group, {binary::Node{add ? "add" : "remove", std::move(attrs), std::move(participants)}});
  // The notification itself comes from the group, so the member who made the change has to be
  // named separately.
  note.Attrs.Set("participant", by.ToNonAD());
  note.Attrs.Set("notify", "Admin");
  return note;
}

// Each query is counted, those answered with an error included, so GroupQueries tells how often
// the client asked rather than how often it succeeded.
binary::Node Users::AnswerGroupQuery(const binary::Node& iq) {
  std::lock_guard<std::mutex> lk(mu_);
  ++group_queries_;
  const binary::Value* to = iq.Attrs.Find("to");
  // A missing or non-JID "to" becomes an empty JID, which then goes through the same lookup as any
  // other group.
  const types::JID group = to && to->AsJID() ? *to->AsJID() : types::JID{};
  auto it = groups_.find(group);
  // An unknown group counts as 404. A known one uses its configured code, where 0 means a normal
  // answer. The iterator is used further down only because an unknown group has already returned
  // by then.
  const int code = it == groups_.end() ? 404 : it->second.options.errorCode;
  if (code != 0) {
    return binary::Node{
        "iq",
        {{"type", "error"}},
        binary::Nodes{binary::Node{
            "error",
            {{"code", std::to_string(code)}, {"text", code == 404 ? "item-not-found" : "forbidden"}},
            nullptr}}};
  }
  const SimGroup& g = it->second;
  const std::string now = std::to_string(std::time(nullptr));
  binary::AttrMap attrs{{"id", group.User},
                        {"subject", g.options.subject},
                        {"s_t", now},
                        {"creation", now},
                        {"p_v_id", std::to_string(g.version)}};
  if (!g.options.addressingMode.empty()) attrs.Set("addressing_mode", g.options.addressingMode);
  if (!g.members.empty()) attrs.Set("creator", g.members.front());
  binary::Nodes children;
  children.reserve(g.members.size() + g.options.membersWithoutJID);
  for (size_t i = 0; i < g.members.size(); ++i) {
    binary::AttrMap p;
    // A member without a hidden ID is listed by its own JID alone. With one, the addressing mode
    // decides which identity is the main one: in "lid" mode "jid" holds the hidden ID and
    // "phone_number" the member's JID, otherwise "jid" holds the member's JID and "lid" the hidden
    // ID.
    auto lid = g.options.hiddenIDs.find(g.members[i]);
    if (lid == g.options.hiddenIDs.end()) {
      p.Set("jid", g.members[i]);
    } else if (g.options.addressingMode == "lid") {
      p.Set("jid", lid->second);
      p.Set("phone_number", g.members[i]);
    } else {
      p.Set("jid", g.members[i]);
      p.Set("lid", lid->second);
    }
    if (i == 0) p.Set("type", "superadmin");
    children.push_back(binary::Node{"participant", std::move(p), nullptr});
  }
  // These entries carry no identity at all. They follow the real members, so they do not shift
  // which member is the superadmin.
  for (int i = 0; i < g.options.membersWithoutJID; ++i) {
    children.push_back(binary::Node{"participant", {{"type", "admin"}}, nullptr});
  }
  return binary::Node{"iq",
                      {{"type", "result"}},
                      binary::Nodes{binary::Node{"group", std::move(attrs), std::move(children)}}};
}

// Second half of reading a group message: HandleMessage calls it once Decrypt has read the
// device's own copy without error, and it goes on filling the same record. A failure sets
// rec.error and returns, which also keeps the message from being marked as delivered. The caller
// holds mu_, since decrypting changes the device's store.
void Users::ReadGroupText(SimDevice& dev, const types::JID& group, const types::JID& sender,
                          const std::string& distribution, const binary::Node& skmsg,
                          ReceivedMessage& rec) {
  rec.group = group.String();
  const util::Context ctx = util::Context::Background();
  // Sender keys are stored per group and sending device. The distribution and the decryption below
  // must use the same name, or the key just stored would not be found.
  const store::SenderKeyName name{group.String(), sender.SignalAddress()};
  // The distribution is handled first because it brings the key GroupDecrypt needs. When it is
  // empty, the device relies on a sender key stored from an earlier message.
  if (!distribution.empty()) {
    if (rec.senderKeyGroup != group.String()) {
      rec.error = "sender key distribution for another group";
      return;
    }
    if (util::Error err =
            store::sig::ProcessSenderKeyDistribution(ctx, *dev.device, name,
                                                     util::AsBytes(distribution));
        !err.ok()) {
      rec.error = "sender key distribution: " + err.Message();
      return;
    }
  }
  const binary::Bytes* data = skmsg.Content.AsBytes();
  if (data == nullptr) {
    rec.error = "group ciphertext without bytes";
    return;
  }
  auto plain = store::sig::GroupDecrypt(ctx, *dev.device, name,
                                        std::span<const uint8_t>(data->data(), data->size()));
  if (!plain.ok()) {
    rec.error = "group ciphertext: " + plain.error().Message();
    return;
  }
  std::vector<uint8_t>& p = *plain;
  // The last byte gives the padding length, and that many final bytes must all hold the same
  // value. An ending of 03 03 03 removes three bytes, while 02 03 is refused because its bytes
  // differ. Empty plaintext gives 0 and is refused too. The size check has to come before the
  // range is formed, or it would start in front of the buffer.
  const uint8_t pad = p.empty() ? 0 : p.back();
  if (pad < 1 || pad > 15 || pad > p.size() ||
      !std::all_of(p.end() - pad, p.end(), [pad](uint8_t b) { return b == pad; })) {
    rec.paddingOK = false;
    rec.error = "bad padding in group ciphertext";
    return;
  }
  p.resize(p.size() - pad);
  WAWebProtobufsE2E::Message msg;
  if (!msg.ParseFromArray(p.data(), static_cast<int>(p.size()))) {
    rec.error = "undecodable group message";
    return;
  }
  rec.text = TextOf(msg);
  // Set last, so it marks a text that passed decryption, padding and parsing.
  rec.fromGroupCiphertext = true;
}

}  // namespace wasim
