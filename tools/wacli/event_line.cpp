/*
 * Turns a client event into one line of JSON and holds the help text that describes those lines.
 * EventLine derives the "type" value from the event's type name, then tries one event type after
 * another, and the first match adds its fields; app-state events go through AppStateFields, which
 * tells whether it knew the event. An event that matches nothing still gives a line with just its
 * type. Many optional values are left out when absent, so a reader of the output has to test for
 * the key. Nothing is kept from one call to the next.
 */
#include "tools/wacli/event_line.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "client/media/media.h"
#include "types/events/appstate.h"
#include "types/events/history.h"
#include "types/events/call.h"
#include "types/events/group.h"
#include "types/events/identity.h"
#include "types/events/message.h"
#include "util/crypto.h"
#include "util/format.h"

namespace wacli {

namespace {

// "OfflineSyncCompleted" -> "offline_sync_completed"; a run of capitals is
// one word ("CATRefreshError" -> "cat_refresh_error", "QR" -> "qr"), and
// names already in lower case stay ("senderKeyDistributionMessage" ->
// "sender_key_distribution_message").
std::string SnakeCase(std::string_view name) {
  std::string out;
  // Room for a few underscores; a longer result just makes the string grow.
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size(); ++i) {
    // The <cctype> functions are undefined for negative values, which a plain char can hold, hence
    // the casts to unsigned char.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The test of i keeps an underscore from leading the name and makes name[i - 1] valid.
    if (std::isupper(c) && i > 0) {
      const unsigned char prev = static_cast<unsigned char>(name[i - 1]);
      const bool next_lower =
          i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      // A capital starts a word after a lower-case letter or digit, or when it ends a run of
      // capitals and a lower-case letter follows. In "CATRefreshError" the A and T get no break, R
      // gets one because "e" follows, and E gets one because it comes after "h".
      if (std::islower(prev) || std::isdigit(prev) || (std::isupper(prev) && next_lower)) {
        out.push_back('_');
      }
    }
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// The parts a message carries, by field name in snake case, in field
// order; the context info that rides along with most messages is left out.
// A group message that only hands out the sender's key (the key its text
// needs, which often comes as a message of its own) shows as
// ["sender_key_distribution_message"].
nlohmann::json ContentParts(const WAWebProtobufsE2E::Message& msg) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns the fields that are set, ordered by field number, so parts the schema gains
  // later appear without a change here.
  msg.GetReflection()->ListFields(msg, &fields);
  // Made an array explicitly, because a default-constructed json value is null.
  nlohmann::json parts = nlohmann::json::array();
  for (const auto* f : fields) {
    if (f->number() == WAWebProtobufsE2E::Message::kMessageContextInfoFieldNumber) continue;
    parts.push_back(SnakeCase(f->name()));
  }
  return parts;
}

// The media record a message carries, if any, with what `wacli download`
// needs to fetch it.
nlohmann::json MediaParts(const WAWebProtobufsE2E::Message& msg) {
  // Points into `msg` and owns nothing; null means that no media was found.
  const google::protobuf::Message* rec = nullptr;
  std::string kind;
  // The first record present wins, in the same order as the download command's MediaOf. Each kind
  // is also a name that its --type option accepts.
  if (msg.has_imagemessage()) rec = &msg.imagemessage(), kind = "image";
  else if (msg.has_videomessage()) rec = &msg.videomessage(), kind = "video";
  else if (msg.has_audiomessage()) rec = &msg.audiomessage(), kind = "audio";
  else if (msg.has_documentmessage()) rec = &msg.documentmessage(), kind = "document";
  else if (msg.has_stickermessage()) rec = &msg.stickermessage(), kind = "sticker";
  // Becomes JSON null, which EventLine tests for before it adds "media".
  if (!rec) return nullptr;
  const media::Downloadable d = media::Downloadable::FromProto(*rec);
  nlohmann::json j;
  j["type"] = kind;
  if (d.URL) j["url"] = *d.URL;
  j["direct_path"] = d.DirectPath;
  // The key is hex and the two hashes are base64 because the download command's --media-key and
  // hash options read these forms, so values can be pasted across unchanged.
  j["media_key"] = util::HexEncode(d.MediaKey);
  j["file_enc_sha256"] = util::Base64Encode(d.FileEncSHA256);
  j["file_sha256"] = util::Base64Encode(d.FileSHA256);
  j["length"] = d.FileLength;
  return j;
}

nlohmann::json JIDList(const std::vector<types::JID>& jids) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& j : jids) out.push_back(j.String());
  return out;
}

// Takes the part the call events have in common, so that each of them can be passed directly and
// its branch adds just what is special to it.
void CallFields(nlohmann::json& j, const types::BasicCallMeta& call) {
  j["from"] = call.From.String();
  j["call_id"] = call.CallID;
  j["call_creator"] = call.CallCreator.String();
}

// Milliseconds since the clock's epoch. The cast cuts off the fraction rather than rounding:
// 1.9996 s gives 1999.
int64_t UnixMilli(types::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A template, so an event type needs no common base class, just members named JID, Timestamp and
// FromFullSync.
template <class E>
void ChatFields(nlohmann::json& j, const E& e) {
  j["chat"] = e.JID.String();
  j["timestamp_ms"] = UnixMilli(e.Timestamp);
  j["full_sync"] = e.FromFullSync;
}

// The counterpart for actions on a single message. These events name the chat ChatJID rather than
// JID, so ChatFields would not compile for them.
template <class E>
void MessageActionFields(nlohmann::json& j, const E& e) {
  j["chat"] = e.ChatJID.String();
  j["sender"] = e.SenderJID.String();
  j["id"] = e.MessageID;
  j["from_me"] = e.IsFromMe;
  j["timestamp_ms"] = UnixMilli(e.Timestamp);
  j["full_sync"] = e.FromFullSync;
}

// The fields of an app-state event; false for other events.
bool AppStateFields(nlohmann::json& j, const events::Event& evt) {
  // As gives null for an event of another type, so one branch at most runs. When none does, `j` is
  // left untouched and EventLine can go on with its own tests.
  if (auto* a = events::As<events::AppState>(evt)) {
    j["index"] = a->Index;
  } else if (auto* c = events::As<events::AppStateSyncComplete>(evt)) {
    j["name"] = c->Name;
  } else if (auto* ct = events::As<events::Contact>(evt)) {
    ChatFields(j, *ct);
    // Action is a pointer that may be null here and in the branches below; the line then has the
    // common fields without the action's values.
    if (ct->Action) {
      j["first_name"] = ct->Action->firstname();
      j["full_name"] = ct->Action->fullname();
    }
  } else if (auto* m = events::As<events::Mute>(evt)) {
    ChatFields(j, *m);
    if (m->Action) {
      j["muted"] = m->Action->muted();
      // The end time is written just for a chat that is being muted; an unmute gives "muted":false
      // and no "mute_end_ms".
      if (m->Action->muted()) j["mute_end_ms"] = m->Action->muteendtimestamp();
    }
  } else if (auto* p = events::As<events::Pin>(evt)) {
    ChatFields(j, *p);
    if (p->Action) j["pinned"] = p->Action->pinned();
  } else if (auto* ar = events::As<events::Archive>(evt)) {
    ChatFields(j, *ar);
    if (ar->Action) j["archived"] = ar->Action->archived();
  } else if (auto* e1 = events::As<events::MarkChatAsRead>(evt)) {
    // For this event and the next three the chat, time and sync flag are all that is printed,
    // without details of the action.
    ChatFields(j, *e1);
  } else if (auto* e2 = events::As<events::ClearChat>(evt)) {
    ChatFields(j, *e2);
  } else if (auto* e3 = events::As<events::DeleteChat>(evt)) {
    ChatFields(j, *e3);
  } else if (auto* e4 = events::As<events::UserStatusMute>(evt)) {
    ChatFields(j, *e4);
  } else if (auto* st = events::As<events::Star>(evt)) {
    MessageActionFields(j, *st);
  } else if (auto* dm = events::As<events::DeleteForMe>(evt)) {
    MessageActionFields(j, *dm);
  } else if (auto* pn = events::As<events::PushNameSetting>(evt)) {
    // The name depends on the action being there, while the sync flag belongs to the event and is
    // written either way.
    if (pn->Action) j["name"] = pn->Action->name();
    j["full_sync"] = pn->FromFullSync;
  } else if (auto* ua = events::As<events::UnarchiveChatsSetting>(evt)) {
    j["full_sync"] = ua->FromFullSync;
  } else if (auto* le = events::As<events::LabelEdit>(evt)) {
    j["label_id"] = le->LabelID;
    j["full_sync"] = le->FromFullSync;
  } else if (auto* lc = events::As<events::LabelAssociationChat>(evt)) {
    // The label events set their keys by hand: ChatFields would also add "timestamp_ms", which
    // their lines don't have.
    j["label_id"] = lc->LabelID;
    j["chat"] = lc->JID.String();
    j["full_sync"] = lc->FromFullSync;
  } else if (auto* lm = events::As<events::LabelAssociationMessage>(evt)) {
    j["label_id"] = lm->LabelID;
    j["chat"] = lm->JID.String();
    j["id"] = lm->MessageID;
    j["full_sync"] = lm->FromFullSync;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Three names are fixed, the rest derived. Without its own case UndecryptableMessage would come
// out as "undecryptable_message". For the others the text up to the last dot is dropped before the
// case change, so a name like "events.KeepAliveTimeout" gives "keep_alive_timeout"; a name without
// a dot is used whole.
std::string EventName(std::string_view type_name) {
  if (type_name == events::Message::kTypeName) return "message";
  if (type_name == events::UndecryptableMessage::kTypeName) return "undecryptable";
  if (type_name == events::Receipt::kTypeName) return "receipt";
  if (const size_t dot = type_name.rfind('.'); dot != std::string_view::npos) {
    type_name.remove_prefix(dot + 1);
  }
  return SnakeCase(type_name);
}

// The json type stores its keys sorted, so they come out in alphabetical order and not in the
// order set here: "chat" precedes "type". The empty branch for AppStateFields is intentional in
// effect: the call in its condition has already filled `j`, and taking the branch skips the
// remaining tests.
std::string EventLine(const events::Event& evt) {
  nlohmann::json j;
  j["type"] = EventName(evt.TypeName());
  if (auto* m = events::As<events::Message>(evt)) {
    j["chat"] = m->Info.Chat.String();
    j["sender"] = m->Info.Sender.String();
    j["id"] = m->Info.ID;
    // Without a decoded message the line keeps just the chat, sender and id.
    if (m->Message) {
      std::string text = events::MessageText(*m->Message);
      if (!text.empty()) j["text"] = text;
      // "content" and "media" are independent of the text: an image with a caption can have all
      // three, and a message that just hands out a key has "content" alone.
      if (nlohmann::json parts = ContentParts(*m->Message); !parts.empty()) j["content"] = parts;
      if (nlohmann::json parts = MediaParts(*m->Message); !parts.is_null()) j["media"] = parts;
    }
  } else if (AppStateFields(j, evt)) {
  } else if (auto* h = events::As<events::HistorySync>(evt)) {
    // Prints the size of the chunk, not its contents. Without data the line has just its type.
    if (h->Data) {
      j["sync_type"] = WAWebProtobufsHistorySync::HistorySync::HistorySyncType_Name(h->Data->synctype());
      j["chunk"] = h->Data->chunkorder();
      j["conversations"] = h->Data->conversations_size();
      j["push_names"] = h->Data->pushnames_size();
    }
  } else if (auto* u = events::As<events::UndecryptableMessage>(evt)) {
    j["chat"] = u->Info.Chat.String();
    j["sender"] = u->Info.Sender.String();
    j["id"] = u->Info.ID;
  } else if (auto* r = events::As<events::Receipt>(evt)) {
    j["chat"] = r->Chat.String();
    j["sender"] = r->Sender.String();
    // front() needs a non-empty list. A receipt that covers several messages shows the first id.
    if (!r->MessageIDs.empty()) j["id"] = r->MessageIDs.front();
    if (!r->Type.Value().empty()) j["receipt_type"] = r->Type.Value();
  } else if (auto* g = events::As<events::GroupInfo>(evt)) {
    j["group"] = g->JID.String();
    // Sender, name and topic are tested before they are dereferenced, and empty member lists are
    // skipped, so the line shows just what this event carries.
    if (g->Sender) j["sender"] = g->Sender->String();
    if (g->Name) j["name"] = g->Name->Name;
    if (g->Topic) j["topic"] = g->Topic->Topic;
    if (!g->Join.empty()) j["join"] = JIDList(g->Join);
    if (!g->Leave.empty()) j["leave"] = JIDList(g->Leave);
    if (!g->Promote.empty()) j["promote"] = JIDList(g->Promote);
    if (!g->Demote.empty()) j["demote"] = JIDList(g->Demote);
  } else if (auto* jg = events::As<events::JoinedGroup>(evt)) {
    j["group"] = jg->JID.String();
    j["name"] = jg->Name;
    // The number of participants, not their JIDs.
    j["participants"] = jg->Participants.size();
  } else if (auto* offer = events::As<events::CallOffer>(evt)) {
    CallFields(j, *offer);
    j["platform"] = offer->RemotePlatform;
  } else if (auto* notice = events::As<events::CallOfferNotice>(evt)) {
    CallFields(j, *notice);
    j["media"] = notice->Media;
  } else if (auto* term = events::As<events::CallTerminate>(evt)) {
    CallFields(j, *term);
    j["reason"] = term->Reason;
  } else if (auto* c = events::As<events::CallAccept>(evt)) {
    // This event and the next four print the shared call fields alone; "type" tells them apart.
    CallFields(j, *c);
  } else if (auto* c2 = events::As<events::CallPreAccept>(evt)) {
    CallFields(j, *c2);
  } else if (auto* c3 = events::As<events::CallTransport>(evt)) {
    CallFields(j, *c3);
  } else if (auto* c4 = events::As<events::CallRelayLatency>(evt)) {
    CallFields(j, *c4);
  } else if (auto* c5 = events::As<events::CallReject>(evt)) {
    CallFields(j, *c5);
  } else if (auto* p = events::As<events::Presence>(evt)) {
    j["from"] = p->From.String();
    j["unavailable"] = p->Unavailable;
    // A zero time means that no last-seen time is known, so the key is dropped instead of printing
    // a meaningless number. The value is in seconds, unlike the keys ending in "_ms".
    if (!types::IsZeroTime(p->LastSeen)) {
      j["last_seen"] =
          std::chrono::duration_cast<std::chrono::seconds>(p->LastSeen.time_since_epoch()).count();
    }
  } else if (auto* cp = events::As<events::ChatPresence>(evt)) {
    j["chat"] = cp->Chat.String();
    j["sender"] = cp->Sender.String();
    j["state"] = cp->State;
    if (!cp->Media.empty()) j["media"] = cp->Media;
  }
  // dump() without an indent writes no line breaks, and a newline inside a text is escaped as \n,
  // so one event stays on one line.
  return j.dump();
}

// Written by hand, so a key added or renamed above has to be changed here as well. The "sent" and
// "send_failed" lines at the end are not built by EventLine. The pieces are joined into one
// string, and each needs its own \n to end a line.
const char* const kEventLinesHelp =
    "Output: one JSON object per line.\n"
    "  Events: {\"type\":NAME,...} where NAME is the event in snake case, for\n"
    "  example \"connected\", \"disconnected\", \"offline_sync_preview\",\n"
    "  \"offline_sync_completed\", \"keep_alive_timeout\", \"temporary_ban\",\n"
    "  \"logged_out\", \"identity_change\", \"push_name\", \"presence\".\n"
    "  {\"type\":\"message\",\"chat\":JID,\"sender\":JID,\"id\":ID[,\"text\":TEXT]\n"
    "   [,\"content\":[PART,...]]}: a decrypted message; \"text\" is its text\n"
    "   when it has one, \"content\" the parts it carries (\"conversation\",\n"
    "   \"extended_text_message\", \"image_message\", \"protocol_message\", ...).\n"
    "   A group sender hands out its key as [\"sender_key_distribution_message\"],\n"
    "   often in a message of its own before the first text; it has no text.\n"
    "   \"media\":{\"type\":KIND,\"direct_path\":P,\"media_key\":HEX,\"file_enc_sha256\":B64,\n"
    "   \"file_sha256\":B64,\"length\":N[,\"url\":URL]} when it carries media (the\n"
    "   parts `wacli download` takes).\n"
    "  App state: {\"type\":\"mute\",\"chat\":JID,\"muted\":BOOL[,\"mute_end_ms\":MS],\n"
    "   \"timestamp_ms\":MS,\"full_sync\":BOOL}; \"pin\" (\"pinned\"), \"archive\"\n"
    "   (\"archived\"), \"contact\" (\"first_name\",\"full_name\"), \"push_name_setting\"\n"
    "   (\"name\"), \"star\" and \"delete_for_me\" (\"chat\",\"sender\",\"id\",\"from_me\"), ...;\n"
    "   each follows {\"type\":\"app_state\",\"index\":[TEXT,...]}; a collection's first\n"
    "   sync ends with {\"type\":\"app_state_sync_complete\",\"name\":NAME}.\n"
    "  {\"type\":\"history_sync\",\"sync_type\":TYPE,\"chunk\":N,\"conversations\":N,\n"
    "   \"push_names\":N}: a history chunk from the phone.\n"
    "  {\"type\":\"undecryptable\",\"chat\":JID,\"sender\":JID,\"id\":ID}\n"
    "  {\"type\":\"receipt\",\"chat\":JID,\"sender\":JID[,\"id\":ID][,\"receipt_type\":TYPE]}\n"
    "  {\"type\":\"group_info\",\"group\":JID[,\"sender\":JID][,\"name\":TEXT]\n"
    "   [,\"topic\":TEXT][,\"join\"|\"leave\"|\"promote\"|\"demote\":[JID,...]]}: a group changed\n"
    "  {\"type\":\"joined_group\",\"group\":JID,\"name\":TEXT,\"participants\":N}\n"
    "  {\"type\":\"call_offer\",\"from\":JID,\"call_id\":ID,\"call_creator\":JID,\"platform\":TEXT}\n"
    "   and likewise \"call_accept\", \"call_terminate\" (with \"reason\"), ...\n"
    "  {\"type\":\"presence\",\"from\":JID,\"unavailable\":BOOL[,\"last_seen\":UNIX]}\n"
    "  {\"type\":\"chat_presence\",\"chat\":JID,\"sender\":JID,\"state\":TEXT[,\"media\":TEXT]}\n"
    "  For each line of standard input: {\"type\":\"sent\",\"id\":ID,\"to\":JID} or\n"
    "  {\"type\":\"send_failed\",\"input\":LINE,\"error\":TEXT[,\"id\":ID]}.\n";

}  // namespace wacli
