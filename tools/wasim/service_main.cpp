// "wasim --service": the node-level service as a program.
//
//   out: {"event":"listening","url":URL,"root_key":HEX}
//        {"event":"login","conn":N,"login":"registration"|"login"[,"username":N,"device":N]}
//        {"event":"node","conn":N,"dir":"in"|"out","xml":TEXT}
//        {"event":"received","device":JID,"id":ID,"type":"pkmsg"|"msg","text":TEXT
//         [,"destination":JID][,"group":JID][,"error":TEXT]}
//                                        (a simulated device read a message; "group":
//                                         read from the group ciphertext)
//        {"event":"user_added","user":DIGITS}
//        {"event":"paired","jid":JID,"lid":JID}
//        {"event":"pair_rejected","code":N,"text":TEXT}
//        {"event":"error","error":TEXT}
//   in:  {"cmd":"stream_error","code":TEXT[,"conflict":TEXT]}
//        {"cmd":"failure","reason":N}
//        {"cmd":"success"}
//        {"cmd":"drop"}                  (drop the latest connection)
//        {"cmd":"pings","answer":BOOL}
//        {"cmd":"add_user","user":DIGITS,"devices":[N,...]}  (a simulated user)
//        {"cmd":"scan","qr":TEXT}        (the phone scans a QR text)
//        {"cmd":"lose_session","device":JID}   (the device forgets its session with the client)
//        {"cmd":"retry_receipt","device":JID,"id":ID[,"count":N][,"keys":BOOL][,"recipient":JID]}
//                                        (the device asks the client to send message ID again)
//        {"cmd":"undecryptable","device":JID,"id":ID[,"count":N]}
//                                        (the device sends a message the client cannot decrypt)
//        {"cmd":"answer_retries","answer":BOOL}  (devices resend what the client asks again for)
//        {"cmd":"withhold_acks","user":DIGITS,"hold":BOOL}  (hold the acknowledgements of
//                                          the client's messages to the user; false
//                                          releases the held ones and stops holding)
//        {"cmd":"unknown_user","user":DIGITS,"unknown":BOOL}  (device queries list no
//                                          device for the user)
//        {"cmd":"prekeys","count":N}     (lower the logged-in device's prekeys
//                                          held by the service to N; then
//                                          {"event":"prekeys","count":N})
//        {"cmd":"identity_change","user":DIGITS}   (the user reinstalls: new
//                                          identities, and the client is told)
//        {"cmd":"device_add"|"device_remove","user":DIGITS,"device":N[,"bad_hash":true]}
//        {"cmd":"notify","type":TYPE,...}  (a notification to the client):
//          "encrypt"            the service's prekey count
//          "picture"            "jid" [,"id"] (no id: removed) [,"author"]
//          "status"             "jid","text"
//          "privacy_token"      "from","jid","token" (hex)[,"token_type"][,"t"]
//          "mex"                "json" (text)
//          "newsletter"         "jid","server_id","views"
//          "account_sync"       "item": "picture"|"privacy" ("name","value")|
//                               "blocklist" ("jid","action","dhash")|
//                               "devices" ("devices":[JID...],"dhash")
//          "fbid:devices"       "jid","devices":[N...]
//          "mediaretry"         "id","chat"[,"from_me"][,"error":N]
//          "link_code_companion_reg", "w:gp2" ("jid","subject"),
//          "server_sync"        ("name","version"), any other type: bare
//        {"cmd":"user_send","from":JID,"id":ID,"text":TEXT}
//                                        (a simulated device sends the client a text;
//                                         answered by {"event":"user_sent","id":ID})
//        {"cmd":"user_send_image","from":JID,"id":ID,"file":PATH}
//                                        (a simulated device sends the client the file
//                                         as a picture: encrypted, put on the media host
//                                         and referenced by an image message; answered by
//                                         {"event":"user_sent","id":ID,"file_sha256":B64})
//        {"cmd":"app_state","collection":NAME,"kind":"mute"|"pin"|"archive"|"contact","chat":JID
//              [,"value":BOOL][,"name":TEXT][,"bad_mac":BOOL][,"external":BOOL]}
//                                        (a patch of the account's app state, then "server_sync";
//                                         answered by {"event":"app_state_patch",...,"version":N})
//        {"cmd":"app_state_key_share"}   (the phone shares the app-state key; it also
//                                         does so on its own after pairing and when the
//                                         device asks, {"event":"app_state_key_shared"})
//        {"cmd":"app_state_notify"}      ("server_sync" naming all five collections)
//        {"cmd":"history_sync"}          (the phone sends the account's history: a
//                                         push-name chunk and a conversation chunk;
//                                         also done on its own after each pairing;
//                                         answered by {"event":"history_sent","chunks":2})
//        {"cmd":"add_group","group":JID,"members":[JID,...][,"subject":TEXT]
//         [,"error":403|404]}          (a group; its members' devices read what
//                                         the client sends to it; answered by
//                                         {"event":"group_added","group":JID})
//        {"cmd":"group_add"|"group_remove","group":JID,"members":[JID,...],"by":JID}
//                                        (members join or leave; the client is told)
//        {"cmd":"call","from":JID,"kind":TEXT,"id":CALLID[,"media":TEXT]
//         [,"type":TEXT][,"reason":TEXT]}   (call signalling: "offer", "terminate", ...)
//        {"cmd":"presence","from":JID[,"type":TEXT][,"last":TEXT]}
//        {"cmd":"chatstate","chat":JID[,"participant":JID],"state":TEXT[,"media":TEXT]}
//        {"cmd":"quit"}                  (or end of input)
//
// Media hosts: one HTTPS host on loopback with a test authority of its own;
// "listening" names the authority's file as "ca_file" (clients trust it
// through wacli's --ca-file; verification stays on).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "proto/WAWebProtobufsHistorySync.pb.h"
#include "tools/wasim/app_state.h"
#include "tools/wasim/history_upload.h"
#include "tools/wasim/json_lines.h"
#include "tools/wasim/media_host.h"
#include "tools/wasim/notifications.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "util/format.h"

namespace wasim {

namespace {

// Reads a required JID argument. A missing key or a value that is not a string makes the JSON
// library throw, and text that is no JID throws std::invalid_argument. The command loop in
// ServiceMain catches both kinds and turns them into one "error" event, so callers need no check
// of their own.
types::JID JIDArg(const nlohmann::json& cmd, const char* key) {
  auto jid = types::ParseJID(cmd.at(key).get<std::string>());
  if (!jid.ok()) throw std::invalid_argument(jid.error().Message());
  return *jid;
}

// The list form of JIDArg, keeping the order of the input. One bad entry throws and discards the
// whole list, so a command never acts on part of its members. An empty array gives an empty list.
std::vector<types::JID> JIDListArg(const nlohmann::json& cmd, const char* key) {
  std::vector<types::JID> out;
  for (const auto& text : cmd.at(key).get<std::vector<std::string>>()) {
    auto jid = types::ParseJID(text);
    if (!jid.ok()) throw std::invalid_argument(jid.error().Message());
    out.push_back(*jid);
  }
  return out;
}

// The collections that "app_state_notify" announces together. SeedAppState fills three of them:
// critical_unblock_low, regular_high and critical_block.
const char* const kAppStateNames[] = {"critical_block", "critical_unblock_low", "regular_high", "regular",
                                      "regular_low"};

// What the simulated account starts with: a contact name, a mute, a pin and
// the own push name.
void SeedAppState(AppStateService& app_state) {
  // Every change has an index, which names the action and usually the chat it applies to, and a
  // value with a timestamp in milliseconds. The timestamps here are fixed and rise by one, so each
  // run starts from the same content.
  AppStateService::Change contact;
  contact.index = {"contact", "6281111111111@s.whatsapp.net"};
  contact.value.set_timestamp(1700000000000);
  contact.value.mutable_contactaction()->set_firstname("Ani");
  contact.value.mutable_contactaction()->set_fullname("Ani Rahma");
  app_state.AddPatch("critical_unblock_low", {contact});
  AppStateService::Change mute;
  mute.index = {"mute", "6281111111111@s.whatsapp.net"};
  mute.value.set_timestamp(1700000000001);
  mute.value.mutable_muteaction()->set_muted(true);
  // Also in milliseconds, and it falls in the year 2030, so the chat counts as muted until then.
  mute.value.mutable_muteaction()->set_muteendtimestamp(1900000000000);
  AppStateService::Change pin;
  pin.index = {"pin_v1", "6282222222222@s.whatsapp.net"};
  pin.value.set_timestamp(1700000000002);
  pin.value.mutable_pinaction()->set_pinned(true);
  // The mute and the pin travel in one patch because they belong to the same collection. Seeding
  // therefore makes three patches, one for each collection it touches.
  app_state.AddPatch("regular_high", {mute, pin});
  AppStateService::Change push;
  // The push name belongs to the account and not to a chat, so its index has one part only.
  push.index = {"setting_pushName"};
  push.value.set_timestamp(1700000000003);
  push.value.mutable_pushnamesetting()->set_name("Wasim Pulsa");
  app_state.AddPatch("critical_block", {push});
}

// Turns pairs of hex digits into bytes, in upper or lower case: "1f" gives 1 << 4 | 15 = 31. An
// odd length or any other character is returned as an error and not thrown, so the caller has to
// test the result. An empty string gives an empty vector.
util::Result<std::vector<uint8_t>> HexDecode(const std::string& s) {
  if (s.size() % 2) return util::NewError("odd hex length");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    // nib returns -1 for a character that is no hex digit. Both halves are tested before they are
    // joined, since a negative half would spoil the shifted value.
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return util::NewError("invalid hex");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Builds the JID of the client from its most recent login. Only that login counts: if the newest
// connection is a registration, the result is an error even when a device logged in earlier,
// because a registration carries no username or device to build from.
util::Result<types::JID> LoggedInDevice(const Service& service) {
  auto login = service.LastLogin();
  if (!login || login->IsRegistration()) return util::NewError("no logged-in client");
  return types::NewADJID(std::to_string(login->username), 0, static_cast<uint8_t>(login->device));
}

// The notification a "notify" command asks for.
util::Result<binary::Node> BuildNotification(const Service& service, const nlohmann::json& cmd) {
  const std::string type = cmd.at("type").get<std::string>();
  // The count comes from the keys the service holds for the logged-in device at this moment, so a
  // "prekeys" command sent before this one changes what is reported. A device without stored keys
  // is reported as having 0.
  if (type == "encrypt") {
    auto device = LoggedInDevice(service);
    if (!device.ok()) return device.error();
    auto keys = service.KeysOf(*device);
    return PreKeyCountNotification(keys ? static_cast<int>(keys->prekeys.size()) : 0);
  }
  if (type == "picture") {
    // The id and the author are optional. Without an author an empty JID is passed on.
    return PictureNotification(JIDArg(cmd, "jid"), cmd.value("id", ""),
                               cmd.contains("author") ? JIDArg(cmd, "author") : types::JID{});
  }
  if (type == "status") return StatusNotification(JIDArg(cmd, "jid"), cmd.at("text"));
  if (type == "privacy_token") {
    auto token = HexDecode(cmd.at("token").get<std::string>());
    // A bad hex token comes back as an error result, whereas a missing "token" throws. The command
    // loop reports both in the same way.
    if (!token.ok()) return token.error();
    // Only the JID and the token have to be given. The type falls back to "trusted_contact" and
    // the time to 0, written as int64_t so that the JSON value is read as 64 bits and a large
    // timestamp is not cut.
    PrivacyTokenItem item{JIDArg(cmd, "jid"), cmd.value("token_type", "trusted_contact"), *token,
                          cmd.value("t", int64_t{0})};
    return PrivacyTokenNotification(JIDArg(cmd, "from"), {item});
  }
  if (type == "mex") return MexNotification(cmd.at("json").get<std::string>());
  if (type == "newsletter") {
    return NewsletterViewsNotification(JIDArg(cmd, "jid"), cmd.at("server_id").get<int64_t>(),
                                       cmd.at("views").get<int64_t>());
  }
  // This notification is addressed to the client's own device, so it needs a finished login. The
  // device is looked up before the item is read, and without a login that error is the one
  // reported.
  if (type == "account_sync") {
    auto device = LoggedInDevice(service);
    if (!device.ok()) return device.error();
    const std::string item = cmd.at("item").get<std::string>();
    // Each branch below either fills this node or returns an error, so the notification is never
    // built around an empty child.
    binary::Node child;
    if (item == "picture") {
      // The picture item is a bare tag with no attributes and no content.
      child = binary::Node{"picture", {}, nullptr};
    } else if (item == "privacy") {
      child =
          PrivacyItem({{cmd.at("name").get<std::string>(), cmd.at("value").get<std::string>()}});
    } else if (item == "blocklist") {
      child = BlocklistItem({{JIDArg(cmd, "jid"), cmd.at("action").get<std::string>()}},
                            cmd.value("dhash", ""));
    } else if (item == "devices") {
      std::vector<types::JID> devices;
      for (const auto& text : cmd.at("devices")) {
        auto jid = types::ParseJID(text.get<std::string>());
        // Returns the parse error where JIDListArg would throw. The sender of the command sees an
        // "error" event either way.
        if (!jid.ok()) return jid.error();
        devices.push_back(*jid);
      }
      // The hash is worked out from the listed devices unless the command brings its own "dhash".
      // Giving one that does not match the list lets a test see how the client treats a wrong
      // hash.
      child = OwnDevicesItem(devices, cmd.value("dhash", ParticipantHash(devices)));
    } else {
      return util::NewError("unknown account_sync item {:?}", item);
    }
    return AccountSyncNotification(*device, {std::move(child)});
  }
  if (type == "fbid:devices") {
    return FBDevicesNotification(JIDArg(cmd, "jid"),
                                 cmd.at("devices").get<std::vector<uint16_t>>());
  }
  if (type == "mediaretry") {
    // The two 16-byte buffers are constant, so the same command gives the same notification
    // content each time. Only the id, the chat, the direction and the error number vary.
    return MediaRetryNotification(cmd.at("id").get<std::string>(), JIDArg(cmd, "chat"),
                                  cmd.value("from_me", false), std::vector<uint8_t>(16, 0xAB),
                                  std::vector<uint8_t>(16, 0x01), cmd.value("error", 0));
  }
  if (type == "link_code_companion_reg") {
    auto device = LoggedInDevice(service);
    if (!device.ok()) return device.error();
    return LinkCodeNotification(*device);
  }
  if (type == "w:gp2") {
    return GroupSubjectNotification(JIDArg(cmd, "jid"), types::ServerJID(),
                                    cmd.value("subject", ""));
  }
  if (type == "server_sync") {
    // Names one collection only, by default "regular" at version 1. It does not touch the
    // simulated app state, so the version announced here need not match a patch that exists; the
    // "app_state" command is the one that makes a patch and announces it.
    return ServerSyncNotification({{cmd.value("name", "regular"), cmd.value("version", 1)}});
  }
  // A type not handled above is sent as a notification without content and is not refused. A
  // misspelt type therefore goes out to the client and gives no error event.
  return Notification(type, types::ServerJID());
}

}  // namespace

// Runs the service until the commands end. It returns 2 for bad arguments, 1 when the service, the
// certificate or the media host cannot be set up, and 0 after a normal end. Objects are set up in
// order of need, since the later ones and the threads hold references to the earlier ones.
int ServiceMain(int argc, char** argv) {
  Service::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The arguments arrive with the mode switch still among them, so it is skipped here and does
    // not end in the usage text.
    if (a == "--service") continue;
    // The test for a following argument keeps ++i within argv. A "--port" in last place fails this
    // test and falls through to the usage message.
    if (a == "--port" && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--offline-delivery") {
      opts.offline_delivery = true;
    } else if (a == "--verbose") {
      opts.log = util::StdoutLogger("wasim", false, "DEBUG");
    } else if ((a == "--latency-ms" || a == "--jitter-ms") && i + 1 < argc) {
      // A simulated one-way network delay (and jitter) on every frame.
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      // Three cases are refused: no digits at all (end has not moved), text after the number, as
      // in "12ms" where end stops at the 'm', and a negative delay. Zero is accepted.
      if (end == argv[i] || *end != '\0' || ms < 0) {
        (void)std::fprintf(stderr, "%s needs a number of milliseconds\n", a.c_str());
        return 2;
      }
      (a == "--latency-ms" ? opts.latency.oneWay : opts.latency.jitter) =
          std::chrono::milliseconds(ms);
    } else {
      (void)std::fprintf(stderr,
                         "usage: wasim --service [--port N] [--offline-delivery] [--verbose] "
                         "[--latency-ms N] [--jitter-ms N]\n");
      return 2;
    }
  }
  // The callbacks go into the options before Start is called, so they are in place from the first
  // connection on.
  opts.on_node = [](const NodeRecord& r) {
    Emit({{"event", "node"},
          {"conn", r.conn},
          {"dir", r.dir == Direction::kIn ? "in" : "out"},
          {"xml", r.node.XMLString()}});
  };
  opts.on_login = [](uint64_t conn, const LoginRequest& login) {
    nlohmann::json ev{{"event", "login"}, {"conn", conn}};
    // A registration has no account yet, so username and device are added only for a real login.
    // Readers of the event must look at "login" before they expect those fields.
    if (login.IsRegistration()) {
      ev["login"] = "registration";
    } else {
      ev["login"] = "login";
      ev["username"] = login.username;
      ev["device"] = login.device;
    }
    Emit(ev);
  };
  auto service = Service::Start(opts);
  if (!service.ok()) {
    (void)std::fprintf(stderr, "%s\n", service.error().Message().c_str());
    return 1;
  }
  Users users(**service, opts.log);
  // Turns each message read by a simulated device into a "received" event. This is how a test
  // learns that the client's encryption worked for that device, or why it did not.
  users.SetOnReceived([](const ReceivedMessage& r) {
    nlohmann::json ev{{"event", "received"},
                      {"device", r.device.String()},
                      {"id", r.id},
                      {"type", r.encType},
                      {"text", r.text}};
    // Optional fields are left out and not sent empty, so the presence of a key carries meaning.
    // "group" depends on how the text was encrypted: a message that did not come from the group
    // ciphertext has no such key.
    if (!r.destination.empty()) ev["destination"] = r.destination;
    if (r.fromGroupCiphertext) ev["group"] = r.group;
    if (!r.error.empty()) ev["error"] = r.error;
    Emit(ev);
  });
  // The media host and its test authority, in a folder of this run.
  const std::filesystem::path media_dir =
      std::filesystem::temp_directory_path() /
      ("wasim-media-" + util::HexEncode(util::crypto::RandomBytes(6)));
  // Six random bytes give twelve hex digits in the folder name, so runs at the same time on one
  // machine do not overwrite each other's certificates.
  std::filesystem::create_directories(media_dir);
  // The result is a pair of files. Both go to the media host, and the path of the first is also
  // announced as "ca_file" for clients to trust.
  auto media_cert = WriteTestCertificate(media_dir);
  if (!media_cert.ok()) {
    (void)std::fprintf(stderr, "%s\n", media_cert.error().Message().c_str());
    return 1;
  }
  auto media_host = MediaHost::Start(media_cert->first, media_cert->second);
  if (!media_host.ok()) {
    (void)std::fprintf(stderr, "%s\n", media_host.error().Message().c_str());
    return 1;
  }
  // Kept as a string of its own because it is used in three places: the answer about media hosts,
  // the image links and the "listening" event. A client must see the same name in each.
  const std::string media_hostname = (*media_host)->Hostname();
  // The account's app state, made with the key the phone shares when asked.
  AppStateService app_state(media_host->get());
  // The length is given explicitly because the first byte of the key id is zero. Built from the
  // plain literal, the string would end there and lose the rest of those two bytes.
  app_state.SetKey(std::string("\x00\x01", 2) + "wasim-key", "the simulated account's app state key");
  // Comes after SetKey, since the patches are made with that key.
  SeedAppState(app_state);
  // Answers the queries left to this program: app-state syncs from the simulated state and "w:m"
  // queries with the media host's name. Anything else gets the default action. The host name is
  // copied into the lambda, but app_state is held by reference and has to stay alive while queries
  // can arrive.
  users.SetFallback([media_hostname, &app_state](const binary::Node& iq) {
    if (app_state.IsSyncRequest(iq)) return app_state.Answer(iq);
    const binary::Value* ns = iq.Attrs.Find("xmlns");
    // The attribute may be absent or hold a value that is not text, so both pointers are tested
    // before the comparison.
    if (ns && ns->AsString() && *ns->AsString() == "w:m") {
      return IQAction::Answer(MediaConnAnswer({media_hostname}));
    }
    return IQAction::Default();
  });
  const types::JID phone = types::NewJID(opts.phone_user, types::kDefaultUserServer);
  // The phone is a simulated user with the single device 0. The key share below is sent from that
  // same device.
  users.AddUser(opts.phone_user, {0});
  // The phone's history: who the account talks to and what they are called.
  auto send_history = [&]() -> util::Error {
    namespace hs = WAWebProtobufsHistorySync;
    hs::HistorySync names;
    names.set_synctype(hs::HistorySync::PUSH_NAME);
    hs::HistorySync chats;
    chats.set_synctype(hs::HistorySync::INITIAL_BOOTSTRAP);
    chats.set_chunkorder(1);
    int n = 0;
    // The same two contacts that SeedAppState uses, so history and app state speak of the same
    // chats. The counter goes up once per contact, at the push name, and is used again for the
    // message id: the first contact becomes "Pelanggan 1" with message HIST1, the second
    // "Pelanggan 2" with HIST2.
    for (const std::string& user : {std::string("6281111111111"), std::string("6282222222222")}) {
      auto* p = names.add_pushnames();
      p->set_id(user + "@s.whatsapp.net");
      p->set_pushname(fmt::format("Pelanggan {}", ++n));
      auto* c = chats.add_conversations();
      c->set_id(user + "@s.whatsapp.net");
      auto* m = c->add_messages()->mutable_message();
      m->mutable_key()->set_remotejid(user + "@s.whatsapp.net");
      m->mutable_key()->set_id(fmt::format("HIST{}", n));
      m->mutable_message()->set_conversation("cek saldo");
    }
    int chunk = 0;
    // Each chunk is uploaded to the media host first, and the message to the client then refers to
    // the upload. Names go before conversations, as HISTSYNC1 and HISTSYNC2. The first failure
    // ends the function, so "history_sent" appears only when both chunks were handed over, and
    // chunk is then 2.
    for (const auto* h : {&names, &chats}) {
      auto msg = HistoryNoticeMessage(users, phone, fmt::format("HISTSYNC{}", ++chunk),
                                      UploadHistory(**media_host, *h));
      if (!msg.ok()) return msg.error();
      if (util::Error e = users.SendToClient(*msg); !e.ok()) return e;
    }
    Emit({{"event", "history_sent"}, {"chunks", chunk}});
    return {};
  };
  // Filled by the "scan" command with one thread for each successful pairing. The threads are kept
  // here so that they can be joined at the end; destroying a running std::thread would end the
  // program.
  std::vector<std::thread> history_threads;
  // Tells all background threads to stop. It is atomic because they read it while the main thread
  // sets it.
  std::atomic<bool> quitting{false};
  // As the phone does: it answers the device's requests for app-state keys
  // with a key share (and shares the key after pairing, below).
  auto share_key = [&]() -> util::Error {
    // Shared by all calls so that each key share gets an id of its own: APPSTATEKEYS1,
    // APPSTATEKEYS2 and so on. It is atomic because the polling thread, the history threads and
    // the command loop all call this function.
    static std::atomic<int> next{1};
    auto msg = users.DirectPayload(types::NewADJID(opts.phone_user, 0, 0),
                                   fmt::format("APPSTATEKEYS{}", next++),
                                   app_state.KeyShare().SerializeAsString(), 2);
    if (!msg.ok()) return msg.error();
    return users.SendToClient(*msg);
  };
  // Polls the recorded nodes for key requests and answers them with share_key. It runs on its own
  // thread because the main thread is busy reading commands.
  std::thread app_state_thread([&] {
    auto is_key_request = [](const binary::Node& n) {
      const binary::Value* cat = n.Attrs.Find("category");
      const binary::Value* prio = n.Attrs.Find("push_priority");
      // A request is recognised by its tag and two attributes alone; the content is not looked at.
      // Each attribute is checked for presence and for being text before it is compared.
      return n.Tag == "message" && cat && cat->AsString() && *cat->AsString() == "peer" && prio &&
             prio->AsString() && *prio->AsString() == "high";
    };
    size_t key_requests = 0;
    while (!quitting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The count covers the whole run, so only a rise means a new request. If it goes from 0 to 2
      // between two polls, one key share answers both.
      const size_t now_requests = (*service)->CountNodes(is_key_request);
      if (now_requests > key_requests) {
        // Stored before the key is sent, so a failed share is reported once and is not repeated
        // every 200 ms. The next request from the device starts a new attempt.
        key_requests = now_requests;
        util::Error e = share_key();
        Emit(e.ok() ? nlohmann::json{{"event", "app_state_key_shared"}}
                    : nlohmann::json{{"event", "error"}, {"error", e.Message()}});
      }
    }
  });
  // Sent only after the media host, the app state and the query fallback are ready. A program that
  // waits for this line can connect at once and get full answers.
  Emit({{"event", "listening"},
        {"url", (*service)->URL()},
        {"root_key", util::HexEncode((*service)->RootKey())},
        {"media_host", media_hostname},
        {"ca_file", media_cert->first.string()}});

  // Runs one command at a time on the main thread until "quit" or the end of the input. Each
  // branch leaves its outcome in err, which starts as success, and one place at the end reports
  // it. A failed command therefore gives an "error" event and the loop goes on with the next line.
  ReadCommands([&](const nlohmann::json& cmd, const std::string& name) {
    util::Error err;
    try {
      if (name == "stream_error") {
        err = (*service)->SendStreamError(cmd.value("code", ""), cmd.value("conflict", ""));
      } else if (name == "failure") {
        err = (*service)->SendFailure(cmd.value("reason", 0));
      } else if (name == "success") {
        err = (*service)->SendSuccess();
      } else if (name == "drop") {
        (*service)->DropConnection();
      } else if (name == "add_user") {
        const std::string user = cmd.at("user").get<std::string>();
        users.AddUser(user, cmd.at("devices").get<std::vector<uint16_t>>());
        Emit({{"event", "user_added"}, {"user", user}});
      } else if (name == "user_send") {
        const std::string id = cmd.at("id").get<std::string>();
        auto from = types::ParseJID(cmd.at("from").get<std::string>());
        util::Result<binary::Node> msg =
            from.ok() ? users.DirectMessage(*from, {id, cmd.at("text").get<std::string>(), false})
                      : util::Result<binary::Node>(from.error());
        // A message that could not be built is never sent, and "user_sent" follows only a
        // successful send. A reader gets either that event or an "error", not both.
        err = msg.ok() ? users.SendToClient(*msg) : msg.error();
        if (err.ok()) Emit({{"event", "user_sent"}, {"id", id}});
      } else if (name == "user_send_image") {
        const std::string id = cmd.at("id").get<std::string>();
        auto from = types::ParseJID(cmd.at("from").get<std::string>());
        std::ifstream in(cmd.at("file").get<std::string>(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!from.ok()) {
          err = from.error();
        } else if (!in.good() && data.empty()) {
          // A file that cannot be opened leaves the stream in a failed state with no data. An
          // existing file of zero bytes does not land here and is sent as an empty picture.
          err = util::NewError("cannot read {}", cmd.at("file").get<std::string>());
        } else {
          const MediaUpload up = EncryptMedia(util::AsBytes(data), "WhatsApp Image Keys");
          // The path is made from the message id: id "A1" is served as /v/t62.7118-24/A1.enc. The
          // host is given the path without the query, while the link and the direct path in the
          // message both carry it.
          const std::string path = fmt::format("/v/t62.7118-24/{}.enc", id);
          MediaResponse resp;
          resp.body = up.blob;
          (*media_host)->Serve(path, resp);
          auto content = std::make_shared<WAWebProtobufsE2E::Message>();
          auto* img = content->mutable_imagemessage();
          img->set_url(fmt::format("https://{}{}?ccb=11-4", media_hostname, path));
          img->set_directpath(path + "?ccb=11-4");
          img->set_mediakey(std::string(up.mediaKey.begin(), up.mediaKey.end()));
          img->set_filesha256(std::string(up.fileSHA256.begin(), up.fileSHA256.end()));
          img->set_fileencsha256(std::string(up.fileEncSHA256.begin(), up.fileEncSHA256.end()));
          img->set_filelength(up.fileLength);
          // The text stays empty because the image message set as content takes its place.
          Users::Outgoing out(id, "");
          out.content = content;
          auto msg = users.DirectMessage(*from, out);
          err = msg.ok() ? users.SendToClient(*msg) : msg.error();
          if (err.ok()) {
            // This is the hash of the plain file and not of the encrypted blob, so a test can
            // compare it with what the client saved after decrypting.
            Emit({{"event", "user_sent"}, {"id", id}, {"file_sha256", util::Base64Encode(up.fileSHA256)}});
          }
        }
      } else if (name == "app_state") {
        const std::string collection = cmd.at("collection").get<std::string>();
        AppStateService::Change change;
        change.value.set_timestamp(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
        const std::string kind = cmd.at("kind").get<std::string>();
        // "chat" is required for every kind, contacts included, because it is the second part of
        // the index. It is parsed and written out again, so malformed text is refused before a
        // patch is made.
        const std::string chat = JIDArg(cmd, "chat").String();
        const bool on = cmd.value("value", true);
        if (kind == "mute") {
          change.index = {"mute", chat};
          change.value.mutable_muteaction()->set_muted(on);
          // The end time is set only when muting: 8 * 3600 * 1000 = 28,800,000 ms, eight hours
          // after the change. Unmuting leaves the field unset.
          if (on) change.value.mutable_muteaction()->set_muteendtimestamp(change.value.timestamp() + 8 * 3600 * 1000);
        } else if (kind == "pin") {
          change.index = {"pin_v1", chat};
          change.value.mutable_pinaction()->set_pinned(on);
        } else if (kind == "archive") {
          change.index = {"archive", chat};
          change.value.mutable_archivechataction()->set_archived(on);
        } else if (kind == "contact") {
          change.index = {"contact", chat};
          change.value.mutable_contactaction()->set_fullname(cmd.value("name", ""));
          change.value.mutable_contactaction()->set_firstname(cmd.value("name", ""));
        } else {
          // Thrown before AddPatch, so an unknown kind leaves the collection and its version as
          // they were. The handler below turns it into an "error" event.
          throw std::invalid_argument("unknown app state kind " + kind);
        }
        AppStateService::PatchOptions popts;
        popts.badPatchMAC = cmd.value("bad_mac", false);
        popts.external = cmd.value("external", false);
        // The patch has to be in place before the notification goes out, since the client may ask
        // for it at once. If the send fails, the patch stays and the client finds it at its next
        // sync.
        const uint64_t version = app_state.AddPatch(collection, {change}, popts);
        err = (*service)->SendNode(app_state.ServerSyncNotification({collection}));
        if (err.ok()) Emit({{"event", "app_state_patch"}, {"collection", collection}, {"version", version}});
      } else if (name == "app_state_key_share") {
        err = share_key();
      } else if (name == "app_state_notify") {
        std::vector<std::string> names(std::begin(kAppStateNames), std::end(kAppStateNames));
        err = (*service)->SendNode(app_state.ServerSyncNotification(names));
      } else if (name == "history_sync") {
        err = send_history();
      } else if (name == "scan") {
        // A scan ends in one of three ways: it fails outright and gives "error", the pairing is
        // confirmed and gives "paired", or it is refused and gives "pair_rejected" with a code and
        // text. Only the confirmed case starts a history thread.
        auto result = (*service)->Scan(cmd.at("qr").get<std::string>());
        if (!result.ok()) {
          err = result.error();
        } else if (result->confirmed) {
          Emit({{"event", "paired"}, {"jid", result->jid.String()}, {"lid", result->lid.String()}});
          // As the phone does after linking: the history follows once the
          // new device logged in and uploaded its keys.
          const types::JID device = result->jid;
          // The device is captured by value because it is local to this command and gone when the
          // thread runs. The rest is captured by reference and belongs to ServiceMain, which joins
          // these threads before it returns.
          history_threads.emplace_back([&, device] {
            // Waits for the device's keys for at most 300 rounds of 100 ms, which is 30 seconds.
            // Without these keys nothing can be encrypted for the device.
            for (int i = 0; i < 300 && !quitting && !(*service)->KeysOf(device); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // The loop above can end because the keys arrived, the time ran out or the program is
            // stopping. This second look tells the first case from the others, which end the
            // thread without an event.
            if (!(*service)->KeysOf(device)) return;
            // The pairing client may already have gone: the history waits
            // for the device's next connection (for up to two minutes).
            util::Error e;
            for (int i = 0; i < 600 && !quitting; ++i) {
              if ((*service)->Current()) {
                // A failed attempt is not final: the connection may close between the check and
                // the send, so the loop tries again after 200 ms. Every attempt sends both chunks
                // from the start, under the same message ids.
                e = send_history();
                if (e.ok()) {
                  // Then the keys of the account's app state, as a phone
                  // shares them with a newly linked device.
                  util::Error k = share_key();
                  Emit(k.ok() ? nlohmann::json{{"event", "app_state_key_shared"}}
                              : nlohmann::json{{"event", "error"}, {"error", k.Message()}});
                  // Leaves the thread once the history is out, even when the key share failed.
                  // That failure has its own event, and the device can still ask for the key,
                  // which the polling thread answers.
                  return;
                }
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            // Reached only when no attempt succeeded. During shutdown nothing is reported, since
            // the loop was cut short on purpose.
            if (!quitting) Emit({{"event", "error"}, {"error", e.Message()}});
          });
        } else {
          Emit({{"event", "pair_rejected"},
                {"code", result->error_code},
                {"text", result->error_text}});
        }
      } else if (name == "lose_session") {
        auto device = types::ParseJID(cmd.at("device").get<std::string>());
        err = device.ok() ? users.LoseSession(*device) : device.error();
      } else if (name == "retry_receipt" || name == "undecryptable") {
        auto device = types::ParseJID(cmd.at("device").get<std::string>());
        // The result type needs a value or an error from the start. This placeholder is replaced
        // in each of the three branches below, so "unset" is never reported.
        util::Result<binary::Node> node = util::NewError("unset");
        if (!device.ok()) {
          node = device.error();
        } else if (name == "retry_receipt") {
          Users::RetryRequest req;
          req.id = cmd.at("id").get<std::string>();
          req.count = cmd.value("count", 1);
          req.withKeys = cmd.value("keys", false);
          if (cmd.contains("recipient")) {
            auto recipient = types::ParseJID(cmd.at("recipient").get<std::string>());
            if (recipient.ok()) req.recipient = *recipient;
          }
          node = users.RetryReceipt(*device, req);
        } else {
          // Here count defaults to 0, a first sending, whereas a retry receipt defaults to 1, the
          // first request to send again.
          node = users.UndecryptableMessage(*device, cmd.at("id").get<std::string>(),
                                            cmd.value("count", 0));
        }
        err = node.ok() ? users.SendToClient(*node) : node.error();
      } else if (name == "answer_retries") {
        users.SetAnswerRetries(cmd.value("answer", true));
      } else if (name == "withhold_acks") {
        const bool hold = cmd.value("hold", true);
        users.WithholdAcks(cmd.value("user", std::string()), hold);
        // Holding is switched off before the held acknowledgements are released. In the other
        // order, one that arrived between the two calls would be held after the release and stay
        // behind.
        if (!hold) users.ReleaseHeldAcks();
      } else if (name == "unknown_user") {
        users.SetUnknown(cmd.value("user", std::string()), cmd.value("unknown", true));
      } else if (name == "prekeys") {
        auto device = LoggedInDevice(**service);
        if (!device.ok()) {
          err = device.error();
        } else {
          // The event reports the number the service returns and not the number asked for. The two
          // can differ, since the command lowers the stock and does not add keys.
          const int held = (*service)->SetPreKeyCount(*device, cmd.at("count").get<int>());
          Emit({{"event", "prekeys"}, {"count", held}});
        }
      } else if (name == "identity_change") {
        const std::string user = cmd.at("user").get<std::string>();
        // The new identities are made before the client is told, because the client may ask for
        // the user's keys as soon as it gets the notice.
        users.ResetUser(user);
        err = (*service)->SendNode(
            IdentityChangeNotification(types::NewJID(user, types::kDefaultUserServer)));
      } else if (name == "device_add" || name == "device_remove") {
        const std::string user = cmd.at("user").get<std::string>();
        const uint16_t device = cmd.at("device").get<uint16_t>();
        // The command asks for a wrong hash while the methods take "correct", so the value is
        // turned round. Without "bad_hash" the notification carries a matching hash.
        const bool correct = !cmd.value("bad_hash", false);
        auto note = name == "device_add" ? users.AddDevice(user, device, correct)
                                         : users.RemoveDevice(user, device, correct);
        err = note.ok() ? (*service)->SendNode(*note) : note.error();
      } else if (name == "notify") {
        auto note = BuildNotification(**service, cmd);
        err = note.ok() ? (*service)->SendNode(*note) : note.error();
      } else if (name == "add_group") {
        GroupOptions options;
        options.subject = cmd.value("subject", std::string("Grup"));
        options.errorCode = cmd.value("error", 0);
        const types::JID group = JIDArg(cmd, "group");
        // Both the group and the member list are parsed before this call is made, so a bad JID
        // leaves no half-made group. A group given an error code is still added and confirmed by
        // "group_added".
        users.AddGroup(group, JIDListArg(cmd, "members"), options);
        Emit({{"event", "group_added"}, {"group", group.String()}});
      } else if (name == "group_add" || name == "group_remove") {
        auto note = users.ChangeGroupMembers(JIDArg(cmd, "group"), name == "group_add",
                                             JIDListArg(cmd, "members"), JIDArg(cmd, "by"));
        err = note.ok() ? (*service)->SendNode(*note) : note.error();
      } else if (name == "call") {
        binary::AttrMap extra;
        // Only the attributes present in the command are copied. A missing one stays absent from
        // the node and is not sent as an empty string.
        for (const char* key : {"media", "type", "reason"}) {
          if (cmd.contains(key)) extra.Set(key, cmd.at(key).get<std::string>());
        }
        err = (*service)->SendNode(CallNode(JIDArg(cmd, "from"), cmd.at("kind").get<std::string>(),
                                            cmd.at("id").get<std::string>(), std::move(extra)));
      } else if (name == "presence") {
        err = (*service)->SendNode(PresenceNode(JIDArg(cmd, "from"), cmd.value("type", ""),
                                                cmd.value("last", "")));
      } else if (name == "chatstate") {
        // Stays empty for a direct chat. A group chat names the member who is typing through
        // "participant".
        types::JID participant;
        if (cmd.contains("participant")) participant = JIDArg(cmd, "participant");
        err = (*service)->SendNode(ChatStateNode(JIDArg(cmd, "chat"), participant,
                                                 cmd.at("state").get<std::string>(),
                                                 cmd.value("media", "")));
      } else if (name == "pings") {
        (*service)->SetAnswerPings(cmd.value("answer", true));
      } else {
        err = util::NewError("unknown command {:?}", name);
      }
    } catch (const nlohmann::json::exception& e) {
      // Covers missing keys and values of the wrong type from all branches. Together with the next
      // handler it lets the branches read their arguments without checks. Exceptions of other
      // types are not caught here.
      err = util::NewError("bad command arguments: {}", e.what());
    } catch (const std::invalid_argument& e) {
      err = util::NewError("bad command arguments: {}", e.what());
    }
    if (!err.ok()) Emit({{"event", "error"}, {"error", err.Message()}});
  });
  // Set before the joins, or the polling thread would never leave its loop. The threads look at
  // the flag between sleeps of 100 or 200 ms, so the joins normally wait only briefly. No new
  // history threads can appear, because the command loop that starts them has ended.
  quitting = true;
  app_state_thread.join();
  for (auto& t : history_threads) t.join();
  // The host stops only after the threads are joined, since send_history uploads to it, and before
  // the folder with its certificate files is removed.
  media_host->reset();
  std::error_code ec;
  // The form with an error code does not throw when a file cannot be removed. A leftover folder
  // does not change the exit code.
  std::filesystem::remove_all(media_dir, ec);
  return 0;
}

}  // namespace wasim
