// Writes the seed corpora of the node-based fuzz targets: a few nodes of
// each kind in their encoded form (without the frame's flags byte), and the
// channel JSON updates as text.
//
//   fuzz_make_seeds <corpus folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary/codec.h"
#include "client/send/device_discovery.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsVnameCert.pb.h"
#include "store/memory_store.h"
#include "store/signal_session.h"
#include "types/jid.h"

namespace {

namespace fs = std::filesystem;
using binary::Node;
using binary::Nodes;

// The numbers passed to these helpers tie in with the targets: 6281234567890 is the account that
// fuzz_client.h sets up, as device 7, and 6282222222222 and 6283333333333 are the other members
// that fuzz_notification.cpp puts into a cached group. A number changed on one side only still
// gives seeds that decode, but the member and device edits no longer meet the cached entries meant
// for them.
types::JID User(const char* user) { return types::NewJID(user, types::kDefaultUserServer); }
types::JID Dev(const char* user, uint8_t device) { return types::NewADJID(user, 0, device); }
types::JID Group() { return types::NewJID("120363000000000001", types::kGroupServer); }
types::JID Channel() { return types::NewJID("120363000000000002", types::kNewsletterServer); }

// Copies by the string's length, so zero bytes inside it survive. A literal passed directly
// becomes a string that stops at its first zero byte; binary content with zeros needs a
// std::string built with an explicit length.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An existing file of the same name is replaced, so the tool can be run again over a corpus, but
// two seeds with the same name in one folder would leave only the later one. Binary mode keeps
// newline bytes in encoded nodes from being translated where the platform does that.
void Write(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& data) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteNode(const fs::path& dir, const std::string& name, const Node& node) {
  std::vector<uint8_t> encoded;
  binary::EncodeNode(node, encoded);
  Write(dir, name, encoded);
}

// The type decides the path in fuzz_notification.cpp: "encrypt", "server_sync", "account_sync" and
// "link_code_companion_reg" go directly to their own handlers, and other values go through
// handleNotification. The id and time are constants, so they add no difference between runs.
// Further attributes are set by the caller on the returned node.
Node Notification(const char* type, types::JID from, Nodes children) {
  return Node{"notification",
              {{"id", "1234"}, {"type", type}, {"from", std::move(from)}, {"t", "1700000000"}},
              std::move(children)};
}

void NotificationSeeds(const fs::path& dir) {
  // This seed and identity_change share the type "encrypt" and so the same handler; they differ in
  // the child, a count or an identity, and in the sender, the server or a user's device 0.
  WriteNode(
      dir, "prekey_count",
      Notification("encrypt", types::ServerJID(), {Node{"count", {{"value", "3"}}, nullptr}}));
  WriteNode(dir, "identity_change",
            Notification("encrypt", Dev("6282222222222", 0), {Node{"identity", {}, nullptr}}));
  WriteNode(dir, "server_sync",
            Notification("server_sync", types::ServerJID(),
                         {Node{"collection", {{"name", "regular"}, {"version", "12"}}, nullptr}}));
  // Four kinds of change in one notification. The target's ReadWithParsers also looks at direct
  // children by tag, so "privacy" and "blocklist" here are parsed on their own before the client
  // handles the whole node. Device 7 is the account's own device, the one entry that
  // SeedDeviceCache stores for the account.
  WriteNode(
      dir, "account_sync",
      Notification(
          "account_sync", User("6281234567890"),
          {Node{"privacy",
                {},
                Nodes{Node{"category", {{"name", "last"}, {"value", "none"}}, nullptr},
                      Node{"category", {{"name", "online"}, {"value", "all"}}, nullptr}}},
           Node{"devices",
                {{"dhash", "2:abc"}},
                Nodes{Node{"device", {{"jid", Dev("6281234567890", 7)}}, nullptr}}},
           Node{"picture", {}, nullptr},
           Node{"blocklist",
                {{"dhash", "1:x"}, {"action", "modify"}},
                Nodes{Node{
                    "item", {{"jid", User("6283333333333")}, {"action", "block"}}, nullptr}}}}));
  // Removing device 1 leaves the sender's own device 0: the announced hash
  // matches, so the edit is kept.
  const std::string hash = client::participantListHashV2({User("6282222222222")});
  // The list being edited comes from SeedDeviceCache, which caches two devices for the "from"
  // address: the address as it stands and its device 1. The removal has to name device 1, because
  // only then is the remainder the single address that was hashed above.
  WriteNode(
      dir, "devices_remove",
      Notification("devices", User("6282222222222"),
                   {Node{"remove",
                         {{"device_hash", hash}},
                         Nodes{Node{"device", {{"jid", Dev("6282222222222", 1)}}, nullptr}}}}));
  // Both hashes are fixed texts, not results of participantListHashV2 as in devices_remove, so
  // this seed covers an edit whose announced hashes do not fit the resulting lists.
  Node add =
      Notification("devices", User("6282222222222"),
                   {Node{"add",
                         {{"device_hash", "2:wrong"}, {"device_lid_hash", "2:wronglid"}},
                         Nodes{Node{"device",
                                    {{"jid", Dev("6282222222222", 4)},
                                     {"lid", types::NewJID("99887766", types::kHiddenUserServer)}},
                                    nullptr}}}});
  // SeedDeviceCache reads "lid" from the notification itself, not from the device child. With it
  // set here, a second list is cached under 99887766, holding that address and its device 1;
  // without it, only the phone number address of the sender would have a list.
  add.Attrs.Set("lid", types::NewJID("99887766", types::kHiddenUserServer));
  WriteNode(dir, "devices_add_lid", add);
  WriteNode(
      dir, "fbid_devices",
      Notification("fbid:devices", types::NewJID("100000", "msgr"),
                   {Node{"devices",
                         {{"dhash", "7"}},
                         Nodes{Node{"device", {{"id", "3"}, {"key-index", "1"}}, nullptr}}}}));
  WriteNode(dir, "picture",
            Notification("picture", User("6282222222222"),
                         {Node{"set", {{"jid", User("6282222222222")}, {"id", "1700"}}, nullptr},
                          Node{"delete", {{"jid", User("6283333333333")}}, nullptr}}));
  WriteNode(dir, "status",
            Notification("status", User("6282222222222"), {Node{"set", {}, Bytes("hello")}}));
  // The encrypted part is made of plain words, so the seed exercises reading the node's structure
  // and not a successful decryption.
  Node retry =
      Notification("mediaretry", User("6281234567890"),
                   {Node{"rmr", {{"jid", User("6282222222222")}, {"from_me", "true"}}, nullptr},
                    Node{"encrypt",
                         {},
                         Nodes{Node{"enc_p", {}, Bytes("ciphertext")},
                               Node{"enc_iv", {}, Bytes("0123456789ab")}}}});
  WriteNode(dir, "mediaretry", retry);
  // The tokens are read twice by the target's parsers: once from the whole notification and once
  // from the "tokens" child, which ReadWithParsers picks out by its tag.
  WriteNode(dir, "privacy_token",
            Notification("privacy_token", User("6282222222222"),
                         {Node{"tokens",
                               {},
                               Nodes{Node{"token",
                                          {{"jid", User("6281234567890")},
                                           {"t", "1700000000"},
                                           {"type", "trusted_contact"}},
                                          Bytes("token")}}}}));
  // The plaintext child must hold a serialized message protobuf, not bare text, so the post is
  // built and serialized first. Its bytes may have any value, which is why they travel as a
  // std::string with its length.
  WAWebProtobufsE2E::Message text;
  text.set_conversation("channel post");
  const std::string plain = text.SerializeAsString();
  WriteNode(
      dir, "newsletter",
      Notification(
          "newsletter", Channel(),
          {Node{"live_updates",
                {},
                Nodes{Node{
                    "message",
                    {{"server_id", "101"}, {"id", "ABC"}, {"type", "text"}, {"t", "1700000000"}},
                    Nodes{Node{"plaintext", {}, Bytes(plain)},
                          Node{"reactions",
                               {},
                               Nodes{Node{"reaction", {{"code", "x"}, {"count", "4"}}, nullptr}}},
                          Node{"views_count", {{"count", "99"}}, nullptr}}}}}}));
  WriteNode(dir, "mex",
            Notification(
                "mex", Channel(),
                {Node{"update",
                      {{"op_name", "NotificationNewsletterJoin"}},
                      Bytes(R"({"data":{"xwa2_notify_newsletter_on_leave":)"
                            R"({"id":"120363000000000002@newsletter","role":"SUBSCRIBER"}}})")}}));
  WriteNode(dir, "group",
            Notification("w:gp2", Group(), {Node{"subject", {{"subject", "x"}}, nullptr}}));
  // Joins and leaves of the cached group (its members are the account,
  // 6282222222222 and 6283333333333): a member joining again, a newcomer,
  // members leaving and a non-member leaving.
  auto participants = [](std::vector<types::JID> jids) {
    // The list is taken by value so that each address can be moved into its node. The nodes have
    // no content, only the "jid" attribute.
    Nodes out;
    for (auto& j : jids) out.push_back(Node{"participant", {{"jid", std::move(j)}}, nullptr});
    return out;
  };
  // Applied in order, the changes take the cached list from three members to four, as only
  // 6284444444444 is new, and then to two, the account and 6282222222222, as 6285555555555 was
  // never in it. The version ids form a chain, 1 to 2, 2 to 3 and 3 to 4, so a change inserted
  // between them has to continue it.
  Node joins = Notification(
      "w:gp2", Group(),
      {Node{"add",
            {{"prev_v_id", "1"}, {"v_id", "2"}, {"reason", "invite"}},
            participants({User("6282222222222"), User("6284444444444")})},
       Node{"remove",
            {{"prev_v_id", "2"}, {"v_id", "3"}},
            participants({User("6283333333333"), User("6285555555555"), User("6284444444444")})},
       Node{"promote", {{"prev_v_id", "3"}, {"v_id", "4"}}, participants({User("6282222222222")})}});
  joins.Attrs.Set("participant", User("6282222222222"));
  joins.Attrs.Set("participant_pn", User("6282222222222"));
  WriteNode(dir, "group_members", joins);
  // Several settings changes share one notification, and their contents differ in shape on purpose
  // of coverage: nested nodes, attributes alone, or a bare tag. A single input thus leads through
  // many kinds of change.
  WriteNode(
      dir, "group_settings",
      Notification(
          "w:gp2", Group(),
          {Node{"description", {{"id", "D1"}}, Nodes{Node{"body", {}, Bytes("about us")}}},
           Node{"ephemeral", {{"expiration", "86400"}}, nullptr},
           Node{"announcement", {{"v_id", "5"}}, nullptr}, Node{"locked", {}, nullptr},
           Node{"invite", {{"code", "AbCdEf"}}, nullptr},
           Node{"link",
                {{"link_type", "sub_group"}},
                Nodes{Node{"group",
                           {{"id", "120363000000000003"}, {"subject", "Sub"}, {"s_t", "1700000000"}},
                           Nodes{Node{"default_sub_group", {}, nullptr}}}}},
           Node{"membership_approval_mode", {}, nullptr}, Node{"unknown_change", {}, nullptr}}));
  // The group's id is the user part of the address Group() returns, so the two have to be changed
  // together. The participants cover two forms: one known by a hidden id with its phone number
  // alongside, and one known by phone number that carries an error and a nested add request.
  WriteNode(
      dir, "group_create",
      Notification(
          "w:gp2", Group(),
          {Node{"create",
                {{"reason", "invite"}, {"key", "K1"}, {"type", "new"}},
                Nodes{Node{
                    "group",
                    {{"id", "120363000000000001"},
                     {"subject", "Grup"},
                     {"s_t", "1700000000"},
                     {"creation", "1700000000"},
                     {"addressing_mode", "lid"}},
                    Nodes{Node{"participant",
                               {{"jid", types::NewJID("99887766", types::kHiddenUserServer)},
                                {"phone_number", User("6282222222222")},
                                {"type", "superadmin"}},
                               nullptr},
                          Node{"participant",
                               {{"jid", User("6283333333333")}, {"error", "403"}},
                               Nodes{Node{"add_request",
                                          {{"code", "X"}, {"expiration", "1700000000"}},
                                          nullptr}}},
                          Node{"ephemeral", {{"expiration", "604800"}}, nullptr},
                          Node{"member_add_mode", {}, Bytes("admin_add")}}}}}}));
  WriteNode(
      dir, "link_code",
      Notification("link_code_companion_reg", types::ServerJID(),
                   {Node{"link_code_companion_reg", {{"stage", "companion_hello"}}, nullptr}}));
}

// The "type" attribute describes the message, while the kind of encryption stands on the "enc"
// child. Because the tag is none of those fuzz_message_node.cpp tests for, these nodes reach
// handleEncryptedMessage.
Node Message(types::JID from, Nodes children) {
  return Node{"message",
              {{"id", "3EB0ABCDEF"},
               {"from", std::move(from)},
               {"t", "1700000000"},
               {"type", "text"},
               {"notify", "Peer"}},
              std::move(children)};
}

void MessageSeeds(const fs::path& dir) {
  // The explicit length of 4 keeps the final zero byte; built from the literal alone, the string
  // would end after three bytes.
  WriteNode(dir, "dm_pkmsg",
            Message(Dev("6282222222222", 0), {Node{"enc",
                                                   {{"v", "2"}, {"type", "pkmsg"}},
                                                   Bytes(std::string("\x33\x0a\x01\x00", 4))}}));
  // In a group "from" names the group, so the sender has to be given separately as "participant",
  // here device 3. The phone number attribute goes with the "lid" addressing mode set below.
  Node group = Message(Group(), {Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, Bytes("\x33")},
                                 Node{"meta", {{"target_id", "X"}}, nullptr}});
  group.Attrs.Set("participant", Dev("6282222222222", 3));
  group.Attrs.Set("addressing_mode", "lid");
  group.Attrs.Set("participant_pn", User("6282222222222"));
  WriteNode(dir, "group_skmsg", group);
  WAWebProtobufsE2E::Message text;
  text.set_conversation("channel post");
  Node channel = Message(Channel(), {Node{"plaintext", {}, Bytes(text.SerializeAsString())},
                                     Node{"meta", {{"msg_edit_t", "1700000000000"}}, nullptr}});
  channel.Attrs.Set("server_id", "55");
  WriteNode(dir, "newsletter_plaintext", channel);
  // The details are serialized on their own and stored in the certificate as bytes, so a reader
  // has to parse twice: first the certificate, then its details. No other certificate field is
  // set.
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  details.set_verifiedname("Shop");
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  WriteNode(
      dir, "verified_unavailable",
      Message(Dev("6282222222222", 0), {Node{"verified_name", {}, Bytes(cert.SerializeAsString())},
                                        Node{"unavailable", {{"type", "view_once"}}, nullptr},
                                        Node{"bot",
                                             {{"edit", "last"},
                                              {"edit_target_id", "A"},
                                              {"sender_timestamp_ms", "1700000000000"}},
                                             nullptr}}));
  WriteNode(dir, "bot_msmsg",
            Message(types::NewJID("867051314767696", types::kBotServer),
                    {Node{"meta", {{"target_chat_jid", User("6282222222222")}}, nullptr},
                     Node{"enc", {{"v", "2"}, {"type", "msmsg"}}, Bytes("secret")}}));
  // This receipt names two messages, 3EB0AAAA in its own id and 3EB0BBBB in the list. The grouped
  // seed below instead names the message in the "key" of a participants node, with one child for
  // each user.
  WriteNode(dir, "receipt_read",
            Node{"receipt",
                 {{"id", "3EB0AAAA"},
                  {"from", User("6282222222222")},
                  {"type", "read"},
                  {"t", "1700000000"}},
                 Nodes{Node{"list", {}, Nodes{Node{"item", {{"id", "3EB0BBBB"}}, nullptr}}}}});
  WriteNode(dir, "receipt_grouped",
            Node{"receipt",
                 {{"id", "3EB0AAAA"}, {"from", Group()}, {"type", "read"}, {"t", "1700000000"}},
                 Nodes{Node{"participants",
                            {{"key", "3EB0CCCC"}},
                            Nodes{Node{"user",
                                       {{"jid", User("6282222222222")}, {"t", "1700000001"}},
                                       nullptr}}}}});
  // The registration content is four bytes, 00 00 00 01. It begins with a zero byte, so without
  // the explicit length the string would be empty.
  WriteNode(dir, "receipt_retry",
            Node{"receipt",
                 {{"id", "3EB0AAAA"},
                  {"from", Dev("6282222222222", 2)},
                  {"type", "retry"},
                  {"t", "1700000000"}},
                 Nodes{Node{"retry",
                            {{"count", "1"}, {"id", "3EB0AAAA"}, {"t", "1700000000"}, {"v", "1"}},
                            nullptr},
                       Node{"registration", {}, Bytes(std::string("\x00\x00\x00\x01", 4))}}});
}

// Calls, presence and chat state: every call kind once, a call with two
// kinds, and presence and chat-state nodes with their optional parts.
void CallPresenceSeeds(const fs::path& dir) {
  // The "call_" prefix keeps these files apart from those of MessageSeeds, which go to the same
  // folder. The sender is device 3, the same address that kind() below sets as the call's creator.
  auto call = [&](const std::string& name, Nodes children) {
    WriteNode(dir, "call_" + name,
              Node{"call",
                   {{"from", Dev("6282222222222", 3)},
                    {"id", "C1"},
                    {"t", "1700000000"},
                    {"platform", "android"},
                    {"version", "2.24.1"}},
                   std::move(children)});
  };
  // The attributes are taken by value, so the creator and call id are added to a copy that can
  // then be moved into the node. Callers pass only what is special to a kind, such as the reason
  // of a terminate.
  auto kind = [](const char* tag, binary::AttrMap extra = {}) {
    extra.Set("call-creator", Dev("6282222222222", 3));
    extra.Set("call-id", "ABCDEF0123456789");
    return Node{tag, std::move(extra), Nodes{Node{"audio", {{"enc", "opus"}}, nullptr}}};
  };
  call("offer", {kind("offer")});
  call("offer_notice", {kind("offer_notice", {{"media", "video"}, {"type", "group"}})});
  call("relaylatency", {kind("relaylatency")});
  call("accept", {kind("accept")});
  call("preaccept", {kind("preaccept")});
  call("transport", {kind("transport")});
  call("terminate", {kind("terminate", {{"reason", "timeout"}})});
  call("reject", {kind("reject")});
  call("two_kinds", {kind("offer"), kind("terminate")});
  // The two presence seeds differ in what "last" holds: a time in seconds here, the word "deny" in
  // the next, so that reading it covers both a number and a text that is not one.
  WriteNode(dir, "presence_last",
            Node{"presence", {{"from", User("6282222222222")}, {"last", "1700000000"}}, nullptr});
  WriteNode(dir, "presence_deny",
            Node{"presence",
                 {{"from", User("6282222222222")}, {"type", "unavailable"}, {"last", "deny"}},
                 nullptr});
  // As the chat is a group, the typing user is named by "participant"; the paused seed below comes
  // from a direct chat, where "from" is enough.
  WriteNode(dir, "chatstate_composing",
            Node{"chatstate",
                 {{"from", Group()}, {"participant", Dev("6282222222222", 3)}},
                 Nodes{Node{"composing", {{"media", "audio"}}, nullptr}}});
  WriteNode(dir, "chatstate_paused",
            Node{"chatstate", {{"from", User("6282222222222")}}, Nodes{Node{"paused", {}, nullptr}}});
}

void MexSeeds(const fs::path& dir) {
  // These files hold bare JSON, as fuzz_mex.cpp passes its input to parseMexUpdate unchanged and
  // wraps it in a notification node itself. An encoded node, like the "mex" seed of
  // NotificationSeeds, would not parse as JSON here.
  auto text = [&](const char* name, const std::string& json) { Write(dir, name, Bytes(json)); };
  // Numbers are written as JSON strings, and the times use two units: creation_time is in seconds
  // and update_time in microseconds, so 1700000000 and 1700000000000000 are the same moment.
  // Adjacent literals join without separators, so commas have to stand inside them.
  text("join", R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"120363000000000002@newsletter",)"
               R"("state":{"type":"ACTIVE"},"thread_metadata":{"creation_time":"1700000000",)"
               R"("invite":"abc","name":{"text":"News","id":"1","update_time":"1700000000000000"},)"
               R"("description":{"text":"d","id":"2","update_time":"1700000000000000"},)"
               R"("subscribers_count":"42","verification":"VERIFIED",)"
               R"("picture":{"url":"u","id":"p","type":"IMAGE","direct_path":"/x"},)"
               R"("preview":{"url":"u","id":"q","type":"PREVIEW","direct_path":"/y"},)"
               R"("settings":{"reaction_codes":{"value":"ALL"}}},)"
               R"("viewer_metadata":{"mute":"ON","role":"SUBSCRIBER"}}}})");
  text(
      "leave",
      R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"120363000000000002@newsletter","role":"GUEST"}}})");
  text(
      "mute",
      R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":"120363000000000002@newsletter","mute":"OFF"}}})");
  // The key under "data" tells the updates apart, and this one matches none of those above. The
  // target allows for a result that is no error but holds no event, and checks for that before
  // using it.
  text("unknown", R"({"data":{"something_else":{}}})");
}

// A flags byte (see fuzz_decrypted_message.cpp) and a message protobuf.
void WriteDecrypted(const fs::path& dir, const std::string& name, uint8_t flags,
                    const WAWebProtobufsE2E::Message& msg) {
  // The target takes the first byte off and parses everything after it as the protobuf, so the
  // flags byte has to be there even when it is 0. Its low four bits choose the metadata, and its
  // high four bits are passed on as a number.
  std::vector<uint8_t> out{flags};
  const std::string bytes = msg.SerializeAsString();
  out.insert(out.end(), bytes.begin(), bytes.end());
  Write(dir, name, out);
}

void DecryptedSeeds(const fs::path& dir) {
  // A real distribution message of a fresh sender key.
  auto device = store::NewMemoryDevice();
  // The sender key is filed under a group and a sender, and both equal what the target builds for
  // flags 1: the same group, and 6282222222222 with device 3. The key is made in a separate
  // in-memory device, so the target's client first meets it through the message. Being fresh, it
  // makes this file differ from run to run.
  device->SetID(Dev("6282222222222", 3));
  const store::SenderKeyName key{Group().String(), Dev("6282222222222", 3).SignalAddress()};
  auto skdm = store::sig::CreateSenderKeyDistribution(util::Context::Background(), *device, key);
  // If the distribution message cannot be made, this one seed is left out and the others are still
  // written.
  if (skdm.ok()) {
    WAWebProtobufsE2E::Message msg;
    msg.mutable_senderkeydistributionmessage()->set_groupid(Group().String());
    msg.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(skdm->begin(), skdm->end()));
    msg.set_conversation("hello group");
    WriteDecrypted(dir, "sender_key_distribution", 1, msg);
  }
  WAWebProtobufsE2E::Message secret;
  secret.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  secret.mutable_ephemeralmessage()->mutable_message()->set_conversation("hi");
  WriteDecrypted(dir, "secret_ephemeral", 0, secret);
  WAWebProtobufsE2E::Message history;
  // The pointer refers to a part owned by history, so it stays valid only as long as history does
  // and must not be freed. Calling a mutable_ accessor also marks that part as present, which is
  // the whole effect of the key share line below: an empty but present share.
  auto* proto = history.mutable_devicesentmessage()->mutable_message()->mutable_protocolmessage();
  proto->mutable_historysyncnotification()->set_chunkorder(1);
  proto->mutable_appstatesynckeyshare();
  history.mutable_devicesentmessage()->set_destinationjid("6282222222222@s.whatsapp.net");
  // The flags add up to 6: the sender is the account itself and the category is "peer". Without
  // the group bit, the chat becomes the account's own address.
  WriteDecrypted(dir, "own_protocol_message", 2 | 4, history);
  WAWebProtobufsE2E::Message edit;
  edit.mutable_editedmessage()->mutable_message()->mutable_extendedtextmessage()->set_text("x");
  // The flags make 0x18: bit 8 gives the sender a second, hidden-id address, and the high half,
  // 0x18 >> 4 = 1, becomes the last argument of handleDecryptedMessage. The other seeds pass 0
  // there.
  WriteDecrypted(dir, "edit_lid_sender", 8 | 0x10, edit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // The folders are named after the targets that read them. Two of the calls below fill
  // fuzz_message_node, so their file names must not overlap.
  NotificationSeeds(root / "fuzz_notification");
  MessageSeeds(root / "fuzz_message_node");
  CallPresenceSeeds(root / "fuzz_message_node");
  MexSeeds(root / "fuzz_mex");
  DecryptedSeeds(root / "fuzz_decrypted_message");
  return 0;
}
