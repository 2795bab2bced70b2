// Reading the small server notifications into events and records.
#include "client/notify/notification_parsers.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "binary/attr_utility.h"
#include "client/proto_parse.h"
#include "client/dispatch/request.h"
#include "types/events/newsletter.h"
#include "util/format.h"
#include "util/strconv.h"

namespace client {

// Decodes notification nodes and channel JSON into events and records, returning them to the
// caller without dispatching anything. For nodes, an attribute getter collects errors while fields
// are read, and most functions test it once afterwards, often leaving out only the bad child. For
// JSON, parseMexUpdate drives a Reader that remembers the first error while the Read helpers carry
// on; the result is used only if no error was recorded. parsePrivacySettings also writes to the
// settings object passed in.
std::vector<events::Picture> parsePictureNotification(const binary::Node& node,
                                                      const util::LoggerPtr& log) {
  std::vector<events::Picture> out;
  auto ag = node.AttrGetter();
  const types::Time ts = ag.UnixTime("t");
  for (const binary::Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = cag.JID("jid");
    evt.Author = cag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      evt.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      evt.PictureID = cag.String("id");
    } else {
      // Other tags are passed over before the error check, so they cause no log line.
      continue;
    }
    // The notification's own "t" counts as well: without it the time of the
    // change is unknown.
    cag.Errors.insert(cag.Errors.end(), ag.Errors.begin(), ag.Errors.end());
    // Tested after the tag has been handled, so a missing "id" on "add" or "set" counts too, while
    // "delete" needs none.
    if (!cag.OK()) {
      log->Debugf("Ignoring picture change notification with unexpected attributes: {}",
                  cag.Error());
      continue;
    }
    out.push_back(std::move(evt));
  }
  return out;
}

std::optional<events::UserAbout> parseStatusNotification(const binary::Node& node,
                                                         const util::LoggerPtr& log) {
  auto set = node.GetOptionalChildByTag("set");
  if (!set) {
    log->Debugf("Status notifcation did not contain child with tag 'set'");
    return std::nullopt;
  }
  // A null pointer means the content is not a byte string, for example a list of child nodes.
  const binary::Bytes* text = set->Content.AsBytes();
  if (text == nullptr) {
    log->Warnf("Set status notification has unexpected content ({})", set->Content.TypeName());
    return std::nullopt;
  }
  auto ag = node.AttrGetter();
  events::UserAbout evt;
  evt.JID = ag.JID("from");
  evt.Timestamp = ag.UnixTime("t");
  evt.Status.assign(text->begin(), text->end());
  return evt;
}

// Reads in stages and returns at the first one that fails: the notification's own attributes, the
// "rmr" child that identifies the message, and then either an "error" child or the encrypted
// payload.
util::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::MediaRetry evt;
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  if (!ag.OK()) return ag.Error();
  auto rmr = node.GetOptionalChildByTag("rmr");
  if (!rmr) return NewElementMissingError("rmr", "retry notification");
  auto rag = rmr->AttrGetter();
  evt.ChatID = rag.JID("jid");
  evt.FromMe = rag.Bool("from_me");
  // The participant is optional, so its absence leaves SenderID empty and is not an error.
  evt.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return util::Wrap(rag.Error(), "missing attributes in <rmr> tag");
  // An "error" child takes precedence: the event is returned with only the code, and Ciphertext
  // and IV stay empty.
  if (auto error = node.GetOptionalChildByTag("error")) {
    auto eag = error->AttrGetter();
    evt.Error = events::MediaRetryError{static_cast<int>(eag.Int("code"))};
    if (!eag.OK()) return eag.Error();
    return evt;
  }
  // The two names form a path: "enc_p" is looked up inside "encrypt".
  auto ciphertext = node.GetOptionalChildByTag("encrypt", "enc_p");
  // Content that is not a byte string is reported in the same way as a missing element.
  if (!ciphertext || !ciphertext->Content.AsBytes()) {
    return NewElementMissingError("enc_p", fmt::format("retry notification {}", evt.MessageID));
  }
  auto iv = node.GetOptionalChildByTag("encrypt", "enc_iv");
  if (!iv || !iv->Content.AsBytes()) {
    return NewElementMissingError("enc_iv", fmt::format("retry notification {}", evt.MessageID));
  }
  const binary::Bytes& ct = *ciphertext->Content.AsBytes();
  const binary::Bytes& ivb = *iv->Content.AsBytes();
  evt.Ciphertext.assign(ct.begin(), ct.end());
  evt.IV.assign(ivb.begin(), ivb.end());
  return evt;
}

// A child with a missing or bad attribute is left out, while the other changes are kept in their
// original order.
events::Blocklist parseBlocklist(const binary::Node& blocklist, const util::LoggerPtr& log) {
  auto ag = blocklist.AttrGetter();
  events::Blocklist evt;
  evt.Action = ag.OptionalString("action");
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const binary::Node& child : blocklist.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = cag.String("action");
    if (!cag.OK()) {
      log->Warnf("Unexpected data in blocklist event child {}: {}", child.XMLString(), cag.Error());
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  return evt;
}

// Updates settings in place, so categories absent from the node keep their earlier values. A flag
// means the category was present, not that its value differs from before.
events::PrivacySettings parsePrivacySettings(const binary::Node& privacy,
                                             types::PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const binary::Node& child : privacy.GetChildren()) {
    // Other tags and unknown category names are ignored without a log line.
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    const std::string name = ag.String("name");
    const std::string value = ag.String("value");
    if (name == "groupadd") {
      settings.GroupAdd = value;
      evt.GroupAddChanged = true;
    } else if (name == "last") {
      settings.LastSeen = value;
      evt.LastSeenChanged = true;
    } else if (name == "status") {
      settings.Status = value;
      evt.StatusChanged = true;
    } else if (name == "profile") {
      settings.Profile = value;
      evt.ProfileChanged = true;
    } else if (name == "readreceipts") {
      settings.ReadReceipts = value;
      evt.ReadReceiptsChanged = true;
    } else if (name == "online") {
      settings.Online = value;
      evt.OnlineChanged = true;
    } else if (name == "calladd") {
      settings.CallAdd = value;
      evt.CallAddChanged = true;
    }
  }
  return evt;
}

// A token passes four tests in turn: tag, addressee, type and binary content. A failure logs a
// warning and skips only that token.
std::vector<store::PrivacyToken> parsePrivacyTokens(const binary::Node& tokens,
                                                    const types::JID& sender,
                                                    const types::JID& own_user,
                                                    const util::LoggerPtr& log) {
  std::vector<store::PrivacyToken> out;
  for (const binary::Node& child : tokens.GetChildren()) {
    if (child.Tag != "token") {
      log->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto ag = child.AttrGetter();
    const types::JID jid = ag.JID("jid");
    // The "jid" attribute names whom the token is meant for, not who issued it, so it must be the
    // own user; the record below is filed under sender instead.
    if (jid != own_user) {
      log->Warnf("privacy_token notification contained token for different user {}", jid);
      continue;
    }
    const std::string type = ag.String("type");
    if (type != "trusted_contact") {
      log->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const binary::Bytes* token = child.Content.AsBytes();
    if (token == nullptr) {
      log->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const types::Time ts = ag.UnixTime("t");
    // Only logged: a token whose time is missing is still returned. Address and type have already
    // been compared, so the time is normally the only field left to fail.
    if (!ag.OK()) log->Warnf("privacy_token notification is missing some fields: {}", ag.Error());
    out.push_back(store::PrivacyToken{sender, store::Bytes(token->begin(), token->end()), ts});
  }
  return out;
}

// Errors from nested elements are gathered in the message's own getter, so one unreadable reaction
// or view count drops the whole message, not just that detail.
std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node,
                                                              const util::LoggerPtr& log) {
  std::vector<types::NewsletterMessage> out;
  for (const binary::Node& child : node.GetChildren()) {
    if (child.Tag != "message") continue;
    auto ag = child.AttrGetter();
    types::NewsletterMessage msg;
    msg.MessageServerID = ag.Int("server_id");
    msg.MessageID = ag.String("id");
    msg.Type = ag.String("type");
    msg.Timestamp = ag.UnixTime("t");
    for (const binary::Node& sub : child.GetChildren()) {
      if (sub.Tag == "plaintext") {
        if (const binary::Bytes* data = sub.Content.AsBytes()) {
          auto parsed = std::make_shared<WAWebProtobufsE2E::Message>();
          // A body that cannot be decoded does not drop the message: Message stays null, while id,
          // type, time and counts are still delivered.
          if (util::Error err = ParseProto(*data, *parsed); !err.ok()) {
            log->Warnf("Failed to unmarshal newsletter message: {}", err);
          } else {
            msg.Message = std::move(parsed);
          }
        }
      } else if (sub.Tag == "reactions") {
        for (const binary::Node& reaction : sub.GetChildren()) {
          auto rag = reaction.AttrGetter();
          const std::string code = rag.String("code");
          // Counts are keyed by reaction code, so if a code occurs twice the later count replaces
          // the earlier one; they are not added up.
          msg.ReactionCounts[code] = rag.Int("count");
          ag.Errors.insert(ag.Errors.end(), rag.Errors.begin(), rag.Errors.end());
        }
      } else if (sub.Tag == "views_count") {
        auto vag = sub.AttrGetter();
        msg.ViewsCount = vag.Int("count");
        ag.Errors.insert(ag.Errors.end(), vag.Errors.begin(), vag.Errors.end());
      }
    }
    // Must stay after the loop over the children, since that loop adds their errors to ag.
    if (!ag.OK()) {
      log->Warnf("Ignoring newsletter message with unexpected attributes: {}", ag.Error());
      continue;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// ---- Channel notification JSON ----

namespace {

using Json = nlohmann::json;

// Gives the enum-like words one spelling, so "GUEST" and "guest" both come out as "guest".
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The decoding rules of the channel JSON: absent keys and null leave the
// zero value; a value of the wrong kind is an error.
class Reader {
 public:
  // Holds the first error only. Reading goes on after it with empty values, so whoever uses a
  // Reader must check this before trusting what was read.
  util::Error err;

  std::string String(const Json& obj, const char* key) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Fail(key, "string", *v);
      return {};
    }
    return v->get<std::string>();
  }
  // A number written as a JSON string.
  int64_t IntString(const Json& obj, const char* key) {
    // Goes through String, so the JSON value "12" gives 12, while a bare 12 is recorded as an
    // error.
    std::string text = String(obj, key);
    // An empty string counts as absent and gives 0. After an earlier error nothing more is parsed,
    // so that error stays the reported one.
    if (text.empty() || !err.ok()) return 0;
    auto n = util::ParseInt(text, 64);
    if (!n.ok()) {
      if (err.ok()) err = util::Wrap(n.error(), "json: invalid use of ,string struct tag");
      return 0;
    }
    return *n;
  }
  // The pointer refers into obj and is valid only while the parsed document lives. Null means
  // absent, null or the wrong kind; only the last sets err.
  const Json* Object(const Json& obj, const char* key) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Fail(key, "object", *v);
      return nullptr;
    }
    return v;
  }
  // An absent or empty string gives an empty JID without an error; text that ParseJID rejects sets
  // err.
  types::JID JID(const Json& obj, const char* key) {
    std::string text = String(obj, key);
    if (text.empty() || !err.ok()) return {};
    auto jid = types::ParseJID(text);
    if (!jid.ok()) {
      if (err.ok()) err = jid.error();
      return {};
    }
    return *jid;
  }

 private:
  // Treats a missing key and an explicit null alike, which is what lets the readers above return
  // their zero value for both.
  static const Json* Find(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const char* want, const Json& got) {
    // Later failures are often less telling than the first, so they do not overwrite it.
    if (err.ok()) {
      err = util::NewError("json: cannot unmarshal {} into field {:?} of type {}", got.type_name(),
                           key, want);
    }
  }
};

// A count of Unit since the epoch as a time; counts beyond what the clock
// can hold become its first or last instant instead of overflowing.
template <class Unit>
types::Time SaturatingTime(int64_t count) {
  using Ticks = types::Time::duration;
  // The limits are worked out in Unit, so the comparison happens before any multiplication. With
  // 64-bit nanosecond ticks and Unit in seconds, kMax is 9223372036, and a count of 9223372037
  // yields Time::max().
  constexpr int64_t kMax = std::chrono::duration_cast<Unit>(Ticks::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<Unit>(Ticks::min()).count();
  if (count > kMax) return types::Time::max();
  if (count < kMin) return types::Time::min();
  // Only counts within the limits get here, so the conversion to ticks cannot overflow. A count of
  // 0, which is also what an absent number reads as, becomes the epoch.
  return types::Time(std::chrono::duration_cast<Ticks>(Unit(count)));
}

types::NewsletterText ReadText(Reader& r, const Json& obj) {
  types::NewsletterText t;
  t.Text = r.String(obj, "text");
  t.ID = r.String(obj, "id");
  // This count is in microseconds, unlike the channel's creation time: "1700000000000000" here is
  // the same instant as "1700000000" there.
  t.UpdateTime = SaturatingTime<std::chrono::microseconds>(r.IntString(obj, "update_time"));
  return t;
}

types::ProfilePictureInfo ReadPicture(Reader& r, const Json& obj) {
  types::ProfilePictureInfo p;
  p.URL = r.String(obj, "url");
  p.ID = r.String(obj, "id");
  p.Type = r.String(obj, "type");
  p.DirectPath = r.String(obj, "direct_path");
  return p;
}

// Fills meta in place and does not stop at errors; parseMexUpdate checks the Reader once at the
// end. Each nested object is optional, and an absent one leaves its part of meta as it was.
void ReadMetadata(Reader& r, const Json& obj, types::NewsletterMetadata& meta) {
  meta.ID = r.JID(obj, "id");
  if (const Json* state = r.Object(obj, "state")) meta.State.Type = Lower(r.String(*state, "type"));
  if (const Json* thread = r.Object(obj, "thread_metadata")) {
    auto& t = meta.ThreadMeta;
    t.CreationTime = SaturatingTime<std::chrono::seconds>(r.IntString(*thread, "creation_time"));
    t.InviteCode = r.String(*thread, "invite");
    if (const Json* name = r.Object(*thread, "name")) t.Name = ReadText(r, *name);
    if (const Json* desc = r.Object(*thread, "description")) t.Description = ReadText(r, *desc);
    t.SubscriberCount = r.IntString(*thread, "subscribers_count");
    t.VerificationState = Lower(r.String(*thread, "verification"));
    if (const Json* picture = r.Object(*thread, "picture")) t.Picture = ReadPicture(r, *picture);
    if (const Json* preview = r.Object(*thread, "preview")) t.Preview = ReadPicture(r, *preview);
    // Two levels are unwrapped, settings and then reaction_codes; if either is absent the value is
    // left alone.
    if (const Json* settings = r.Object(*thread, "settings")) {
      if (const Json* codes = r.Object(*settings, "reaction_codes")) {
        t.Settings.ReactionCodes.Value = r.String(*codes, "value");
      }
    }
  }
  // ViewerMeta is assigned only if the object is present, so a channel without viewer data is not
  // given an empty record.
  if (const Json* viewer = r.Object(obj, "viewer_metadata")) {
    types::NewsletterViewerMetadata v;
    v.Mute = Lower(r.String(*viewer, "mute"));
    v.Role = Lower(r.String(*viewer, "role"));
    meta.ViewerMeta = std::move(v);
  }
}

}  // namespace

util::Result<std::shared_ptr<const events::Event>> parseMexUpdate(std::span<const uint8_t> json) {
  // With exceptions turned off, malformed input yields a discarded value instead of a throw, which
  // the next line turns into an error.
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::NewError("invalid JSON in mex update");
  // Valid JSON can also be an array or a bare number, for example [1]; that is rejected here,
  // before any key is looked up.
  if (!doc.is_object()) {
    return util::NewError("json: cannot unmarshal {} into a mex update object", doc.type_name());
  }
  Reader r;
  const Json* data = r.Object(doc, "data");
  std::shared_ptr<const events::Event> out;
  if (data != nullptr) {
    // A key with the wrong kind of value also yields null and falls through to the next key, but
    // the Reader keeps the error. So a join key holding an array ends in an error, not in "nothing
    // found".
    if (const Json* join = r.Object(*data, "xwa2_notify_newsletter_on_join")) {
      auto evt = std::make_shared<events::NewsletterJoin>();
      ReadMetadata(r, *join, *evt);
      out = std::move(evt);
    } else if (const Json* leave = r.Object(*data, "xwa2_notify_newsletter_on_leave")) {
      auto evt = std::make_shared<events::NewsletterLeave>();
      evt->ID = r.JID(*leave, "id");
      evt->Role = Lower(r.String(*leave, "role"));
      out = std::move(evt);
    } else if (const Json* mute = r.Object(*data, "xwa2_notify_newsletter_on_mute_change")) {
      auto evt = std::make_shared<events::NewsletterMuteChange>();
      evt->ID = r.JID(*mute, "id");
      evt->Mute = Lower(r.String(*mute, "mute"));
      out = std::move(evt);
    }
  }
  // Comes before returning out, because an event may already have been built from partly defaulted
  // fields. Without an error, a null out tells the caller there is nothing to dispatch.
  if (!r.err.ok()) return r.err;
  return out;
}

}  // namespace client
