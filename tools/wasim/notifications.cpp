/*
 * Builds binary::Node trees in memory and sends nothing itself. Most builders assemble the child
 * elements of one kind and hand them to Notification(), which adds the shared envelope, while
 * CallNode(), PresenceNode() and ChatStateNode() make their own top-level element. The functions
 * ending in Item return only a child, meant for AccountSyncNotification(). The one state kept
 * between calls is the counter in NextID(); apart from it, results depend on the arguments and the
 * clock.
 */
#include "tools/wasim/notifications.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "util/crypto.h"
#include "util/format.h"

namespace wasim {

namespace {

// Whole seconds since the Unix epoch as decimal text. Each call reads the clock anew, so two
// stamps within one tree can differ by a second.
std::string Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// fetch_add() returns the value before the increment, so the first id of the process is "notif-1",
// the next "notif-2". The counter is atomic, so threads building nodes at the same time get
// different ids.
std::string NextID() {
  static std::atomic<uint64_t> next{1};
  return fmt::format("notif-{}", next.fetch_add(1));
}

// An empty string gives an empty byte content, not a null one, so StatusNotification() without
// text still has a "set" child holding zero bytes.
binary::Bytes ToBytes(const std::string& s) {
  return binary::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

}  // namespace

binary::Node Notification(const std::string& type, const types::JID& from, binary::Nodes children) {
  binary::Node n{"notification", {{"id", NextID()}, {"type", type}, {"t", Now()}}, nullptr};
  n.Attrs.Set("from", from);
  // Without children the content stays the nullptr set above, so an empty list and an omitted
  // argument give the same bare element.
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

binary::Node PreKeyCountNotification(int count) {
  return Notification("encrypt", types::ServerJID(),
                      {binary::Node{"count", {{"value", std::to_string(count)}}, nullptr}});
}

binary::Node IdentityChangeNotification(const types::JID& user) {
  return Notification("encrypt", user.ToNonAD(), {binary::Node{"identity", {}, nullptr}});
}

binary::Node PictureNotification(const types::JID& jid, const std::string& picture_id,
                                 const types::JID& author) {
  binary::Node child = picture_id.empty()
                           ? binary::Node{"delete", {{"jid", jid}}, nullptr}
                           : binary::Node{"set", {{"jid", jid}, {"id", picture_id}}, nullptr};
  // The author goes on the child, unlike the "participant" of GroupSubjectNotification(), which
  // goes on the notification.
  if (!author.IsEmpty()) child.Attrs.Set("author", author);
  return Notification("picture", jid, {std::move(child)});
}

binary::Node StatusNotification(const types::JID& from, const std::string& text) {
  return Notification("status", from, {binary::Node{"set", {}, ToBytes(text)}});
}

binary::Node PrivacyTokenNotification(const types::JID& from,
                                      const std::vector<PrivacyTokenItem>& tokens) {
  binary::Nodes items;
  for (const auto& tok : tokens) {
    binary::Node item{"token", {{"jid", tok.jid}, {"type", tok.type}}, binary::Bytes(tok.token)};
    if (tok.t != 0) item.Attrs.Set("t", std::to_string(tok.t));
    items.push_back(std::move(item));
  }
  // With no tokens the "tokens" child is still there, holding an empty list.
  return Notification("privacy_token", from, {binary::Node{"tokens", {}, std::move(items)}});
}

binary::Node MexNotification(const std::string& json) {
  return Notification("mex", types::ServerJID(), {binary::Node{"update", {}, ToBytes(json)}});
}

binary::Node NewsletterViewsNotification(const types::JID& channel, int64_t server_id,
                                         int64_t views) {
  // The message takes its id before Notification() takes the outer one: on a fresh counter the
  // message is "notif-1" and the notification "notif-2".
  binary::Node message{
      "message",
      {{"server_id", std::to_string(server_id)}, {"id", NextID()}, {"type", "text"}, {"t", Now()}},
      binary::Nodes{binary::Node{"views_count", {{"count", std::to_string(views)}}, nullptr}}};
  return Notification("newsletter", channel,
                      {binary::Node{"live_updates", {}, binary::Nodes{std::move(message)}}});
}

binary::Node AccountSyncNotification(const types::JID& own_user, binary::Nodes items) {
  return Notification("account_sync", own_user.ToNonAD(), std::move(items));
}

// dhash is passed through and not checked against devices, so the caller must keep the two in
// step; ParticipantHash() computes a hash from such a list.
binary::Node OwnDevicesItem(const std::vector<types::JID>& devices, const std::string& dhash) {
  binary::Nodes children;
  for (const auto& d : devices) children.push_back(binary::Node{"device", {{"jid", d}}, nullptr});
  return binary::Node{"devices", {{"dhash", dhash}}, std::move(children)};
}

binary::Node PrivacyItem(const std::vector<std::pair<std::string, std::string>>& categories) {
  binary::Nodes children;
  for (const auto& [name, value] : categories) {
    children.push_back(binary::Node{"category", {{"name", name}, {"value", value}}, nullptr});
  }
  return binary::Node{"privacy", {}, std::move(children)};
}

binary::Node BlocklistItem(const std::vector<std::pair<types::JID, std::string>>& changes,
                           const std::string& dhash) {
  binary::Nodes children;
  for (const auto& [jid, action] : changes) {
    children.push_back(binary::Node{"item", {{"jid", jid}, {"action", action}}, nullptr});
  }
  return binary::Node{"blocklist", {{"dhash", dhash}}, std::move(children)};
}

binary::Node DeviceChangeNotification(const types::JID& user, bool add, const types::JID& device,
                                      const std::string& device_hash) {
  // Only the sender goes through ToNonAD(); device is written as given. The hash sits on the "add"
  // or "remove" element, not on the "device" inside it.
  return Notification(
      "devices", user.ToNonAD(),
      {binary::Node{add ? "add" : "remove",
                    {{"device_hash", device_hash}},
                    binary::Nodes{binary::Node{"device", {{"jid", device}}, nullptr}}}});
}

binary::Node FBDevicesNotification(const types::JID& user, const std::vector<uint16_t>& devices) {
  binary::Nodes children;
  for (uint16_t d : devices) {
    children.push_back(binary::Node{"device", {{"id", std::to_string(d)}}, nullptr});
  }
  return Notification("fbid:devices", user, {binary::Node{"devices", {}, std::move(children)}});
}

binary::Node MediaRetryNotification(const std::string& message_id, const types::JID& chat,
                                    bool from_me, const std::vector<uint8_t>& ciphertext,
                                    const std::vector<uint8_t>& iv, int error_code) {
  binary::Nodes children{
      binary::Node{"rmr", {{"jid", chat}, {"from_me", from_me ? "true" : "false"}}, nullptr}};
  // The two answers exclude each other: a non-zero error_code means ciphertext and iv are ignored,
  // while 0 writes both, even when they are empty.
  if (error_code != 0) {
    children.push_back(binary::Node{"error", {{"code", std::to_string(error_code)}}, nullptr});
  } else {
    children.push_back(
        binary::Node{"encrypt",
                     {},
                     binary::Nodes{binary::Node{"enc_p", {}, binary::Bytes(ciphertext)},
                                   binary::Node{"enc_iv", {}, binary::Bytes(iv)}}});
  }
  binary::Node n = Notification("mediaretry", types::ServerJID(), std::move(children));
  // Notification() has already filled in an id from the counter; the answer has to go under the id
  // of the message it is about, so the id is set again.
  n.Attrs.Set("id", message_id);
  return n;
}

binary::Node LinkCodeNotification(const types::JID& own_user) {
  return Notification(
      "link_code_companion_reg", own_user.ToNonAD(),
      {binary::Node{"link_code_companion_reg", {{"stage", "primary_hello"}}, nullptr}});
}

binary::Node GroupSubjectNotification(const types::JID& group, const types::JID& author,
                                      const std::string& subject) {
  binary::Node n =
      Notification("w:gp2", group,
                   {binary::Node{"subject", {{"subject", subject}, {"s_t", Now()}}, nullptr}});
  n.Attrs.Set("participant", author);
  return n;
}

binary::Node ServerSyncNotification(const std::vector<std::pair<std::string, int>>& collections) {
  binary::Nodes children;
  for (const auto& [name, version] : collections) {
    children.push_back(binary::Node{
        "collection", {{"name", name}, {"version", std::to_string(version)}}, nullptr});
  }
  return Notification("server_sync", types::ServerJID(), std::move(children));
}

binary::Node CallNode(const types::JID& from, const std::string& kind, const std::string& call_id,
                      binary::AttrMap child_attrs) {
  // Both are set after the caller's own attributes, from the arguments. The one address serves as
  // the sender of the element and as the creator of the call.
  child_attrs.Set("call-id", call_id);
  child_attrs.Set("call-creator", from);
  binary::Node n{"call", {{"id", NextID()}, {"t", Now()}}, nullptr};
  n.Attrs.Set("from", from);
  if (kind == "offer" || kind == "accept" || kind == "preaccept" || kind == "transport") {
    n.Attrs.Set("platform", "android");
    n.Attrs.Set("version", "2.24.1.1");
  }
  n.Content = binary::Nodes{binary::Node{kind, std::move(child_attrs), nullptr}};
  return n;
}

binary::Node PresenceNode(const types::JID& from, const std::string& type,
                          const std::string& last) {
  // Carries neither "id" nor "t", unlike the elements from Notification() and CallNode().
  binary::Node n{"presence", {}, nullptr};
  n.Attrs.Set("from", from);
  if (!type.empty()) n.Attrs.Set("type", type);
  if (!last.empty()) n.Attrs.Set("last", last);
  return n;
}

binary::Node ChatStateNode(const types::JID& chat, const types::JID& participant,
                           const std::string& state, const std::string& media) {
  binary::Node n{"chatstate", {}, nullptr};
  n.Attrs.Set("from", chat);
  if (!participant.IsEmpty()) n.Attrs.Set("participant", participant);
  binary::Node child{state, {}, nullptr};
  if (!media.empty()) child.Attrs.Set("media", media);
  n.Content = binary::Nodes{std::move(child)};
  return n;
}

std::string ParticipantHash(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) {
    texts.push_back(fmt::format("{}.{}:{}@{}", d.User, d.RawAgent, d.Device, d.Server));
  }
  // Makes the hash independent of the order of devices. The order is that of text, not of numbers:
  // "1.0:10@s" sorts before "1.0:2@s" because '1' is less than '2'. Duplicates are kept and change
  // the hash.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  const auto digest = util::crypto::Sha256(util::AsBytes(joined));
  // Six bytes are two full groups of three, and each group gives four characters. With the "2:" in
  // front the hash is 10 characters long, for an empty list too.
  std::string b64 = util::Base64Encode(util::ByteView(digest.data(), 6));  // 8 chars, no padding
  return "2:" + b64;
}

}  // namespace wasim
