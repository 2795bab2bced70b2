// wacli listen's JSON lines: every event prints under a plain name, and a
// message that carries no text says what it carries instead.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "tools/wacli/command.h"
#include "tools/wacli/event_line.h"
#include "types/events.h"

namespace {

using namespace events;  // NOLINT: the event kinds

TEST(WacliEventName, PlainNames) {
  struct Case {
    const char* type_name;
    const char* want;
  };
  // A run of capitals counts as one word, and its last capital starts the next: CATRefreshError
  // gives cat_refresh_error. UndecryptableMessage does not follow the rule, as its name drops the
  // "_message" ending.
  const Case cases[] = {
      {"*events.Connected", "connected"},
      {"*events.OfflineSyncCompleted", "offline_sync_completed"},
      {"*events.OfflineSyncPreview", "offline_sync_preview"},
      {"*events.CATRefreshError", "cat_refresh_error"},
      {"*events.QR", "qr"},
      {"*events.QRScannedWithoutMultidevice", "qr_scanned_without_multidevice"},
      {"*events.FBMessage", "fb_message"},
      {"*events.KeepAliveTimeout", "keep_alive_timeout"},
      {"*events.Message", "message"},
      {"*events.UndecryptableMessage", "undecryptable"},
      {"*events.Receipt", "receipt"},
  };
  for (const Case& c : cases) EXPECT_EQ(wacli::EventName(c.type_name), c.want) << c.type_name;
}

// Prints a default-constructed event, so EventLine has to cope with one whose fields were never
// filled in. A line that is not JSON makes parse throw and fails the test; a line without "type"
// gives an empty string, which the caller's pattern rejects.
template <class T>
std::string LineType() {
  T evt;
  const nlohmann::json line = nlohmann::json::parse(wacli::EventLine(evt));
  return line.value("type", std::string());
}

// Expands to one LineType call for each type in the pack, with the results in the order the types
// are listed.
template <class... Ts>
std::vector<std::string> LineTypes() {
  return {LineType<Ts>()...};
}

// The list is kept by hand: a new event kind is checked here only once it is added to it.
TEST(WacliEventLine, EveryEventHasItsOwnPlainName) {
  const std::vector<std::string> types = LineTypes<
      Connected, Disconnected, ConnectFailure, LoggedOut, StreamReplaced, StreamError, TemporaryBan,
      ClientOutdated, CATRefreshError, ManualLoginReconnect, KeepAliveTimeout, KeepAliveRestored,
      OfflineSyncPreview, OfflineSyncCompleted, QRScannedWithoutMultidevice, QR, PairSuccess,
      PairError, Message, UndecryptableMessage, FBMessage, IdentityChange, Receipt, Picture,
      Blocklist, PrivacySettings, UserAbout, NewsletterJoin, NewsletterLeave, NewsletterMuteChange,
      NewsletterLiveUpdate, PushName, BusinessName, GroupInfo, JoinedGroup, AppState,
      AppStateSyncComplete, Contact, PushNameSetting, Pin, Star, DeleteForMe, Mute, Archive,
      MarkChatAsRead, ClearChat, DeleteChat, UnarchiveChatsSetting, UserStatusMute, LabelEdit,
      LabelAssociationChat, LabelAssociationMessage, HistorySync, MediaRetry, CallOffer, CallAccept,
      CallPreAccept, CallTransport, CallOfferNotice, CallRelayLatency, CallTerminate, CallReject,
      UnknownCallEvent, Presence, ChatPresence>();
  std::set<std::string> seen;
  for (const auto& t : types) {
    // regex_match has to match the whole string, so an empty name, a capital letter or a leftover
    // "*events." prefix fails.
    EXPECT_TRUE(std::regex_match(t, std::regex("[a-z][a-z0-9_]*"))) << t;
    // insert reports false in second when the name is in the set already, which catches two kinds
    // sharing one name.
    EXPECT_TRUE(seen.insert(t).second) << "two kinds print as " << t;
  }
}

// A group sender hands out its key in a message of its own before its first
// text: the event is a message like any other, and its line says what it
// holds instead of looking like an empty text.
TEST(WacliEventLine, MessagesSayWhatTheyCarry) {
  WAWebProtobufsE2E::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid("120363000@g.us");
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage("k");
  // The message secret sits in the context info, which accompanies content without being any: no
  // expected line below lists it.
  skdm.mutable_messagecontextinfo()->set_messagesecret("s");
  WAWebProtobufsE2E::Message text;
  text.set_conversation("halo");
  // Starts as a copy of the key message and gains the text last, yet the expected content names
  // "conversation" first, so the list does not follow the order in which the fields were set.
  WAWebProtobufsE2E::Message both = skdm;
  both.set_conversation("halo");
  struct Case {
    const char* name;
    WAWebProtobufsE2E::Message message;
    nlohmann::json want;
  };
  // Whole objects are compared, so a missing or an extra key fails. The "key only" case therefore
  // also proves that no "text" key is printed, not even an empty one.
  const std::vector<Case> cases{
      {"key only",
       skdm,
       {{"type", "message"},
        {"chat", "120363000@g.us"},
        {"sender", "6285555:2@s.whatsapp.net"},
        {"id", "G1"},
        {"content", nlohmann::json::array({"sender_key_distribution_message"})}}},
      {"text",
       text,
       {{"type", "message"},
        {"chat", "120363000@g.us"},
        {"sender", "6285555:2@s.whatsapp.net"},
        {"id", "G1"},
        {"text", "halo"},
        {"content", nlohmann::json::array({"conversation"})}}},
      {"key and text",
       both,
       {{"type", "message"},
        {"chat", "120363000@g.us"},
        {"sender", "6285555:2@s.whatsapp.net"},
        {"id", "G1"},
        {"text", "halo"},
        {"content", nlohmann::json::array({"conversation", "sender_key_distribution_message"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message evt;
    evt.Info.Chat = types::NewJID("120363000", types::kGroupServer);
    // Device 2 gives the ":2" in the expected sender; the chat is the group, not the sender.
    evt.Info.Sender = types::NewADJID("6285555", 0, 2);
    evt.Info.IsGroup = true;
    evt.Info.ID = "G1";
    evt.RawMessage = std::make_shared<WAWebProtobufsE2E::Message>(c.message);
    // UnwrapRaw works from RawMessage, so it has to come after the assignment above and before the
    // event is printed.
    evt.UnwrapRaw();
    EXPECT_EQ(nlohmann::json::parse(wacli::EventLine(evt)), c.want);
  }
}

TEST(WacliEventLine, ListenHelpDescribesTheLines) {
  const char* argv[] = {"wacli", "listen", "--help"};
  std::ostringstream out, err;
  // Asking for help counts as success, and the text is looked for in out, not in err.
  EXPECT_EQ(wacli::Main(3, argv, out, err), wacli::kExitOK);
  // The names are searched with their quotation marks, as they appear in the JSON lines.
  for (const char* part : {"one JSON object per line", "\"offline_sync_completed\"",
                           "\"sender_key_distribution_message\"", "\"send_failed\""}) {
    EXPECT_NE(out.str().find(part), std::string::npos) << part << "\n" << out.str();
  }
}

}  // namespace

namespace {

// History chunks print as summaries; a picture's line carries the parts
// `wacli download` takes.
TEST(WacliEventLine, HistoryChunksAndMediaPartsArePrinted) {
  // The chunk holds two push names and one empty conversation. The line is expected to give only
  // their counts, 2 and 1, and since the whole object is compared, printing "Ani" or "Budi" would
  // fail.
  HistorySync hist;
  auto data = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  data->set_synctype(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  data->set_chunkorder(3);
  data->add_pushnames()->set_pushname("Ani");
  data->add_pushnames()->set_pushname("Budi");
  data->add_conversations();
  hist.Data = data;
  EXPECT_EQ(nlohmann::json::parse(wacli::EventLine(hist)),
            (nlohmann::json{{"type", "history_sync"},
                            {"sync_type", "PUSH_NAME"},
                            {"chunk", 3},
                            {"conversations", 1},
                            {"push_names", 2}}));

  WAWebProtobufsE2E::Message pic;
  auto* img = pic.mutable_imagemessage();
  img->set_directpath("/v/t62/x.enc?ccb=1");
  // The key and the hashes are raw bytes and are printed in different encodings. The media key
  // comes out as hex, 01 ab as "01ab"; the hashes come out as base64, ff fe as "//4=" and "abc" as
  // "YWJj". The length stays a JSON number.
  img->set_mediakey(std::string("\x01\xab", 2));
  img->set_fileencsha256("\xff\xfe");
  img->set_filesha256("abc");
  img->set_filelength(30000);
  Message evt;
  evt.Info.Chat = types::NewJID("6285555", types::kDefaultUserServer);
  evt.Info.Sender = evt.Info.Chat;
  evt.Info.ID = "P1";
  evt.RawMessage = std::make_shared<WAWebProtobufsE2E::Message>(pic);
  evt.UnwrapRaw();
  const auto line = nlohmann::json::parse(wacli::EventLine(evt));
  // Only the "media" object is compared here; at throws if the line has none, which fails the test
  // too.
  EXPECT_EQ(line.at("media"), (nlohmann::json{{"type", "image"},
                                              {"direct_path", "/v/t62/x.enc?ccb=1"},
                                              {"media_key", "01ab"},
                                              {"file_enc_sha256", "//4="},
                                              {"file_sha256", "YWJj"},
                                              {"length", 30000}}));
}

TEST(WacliDownload, PartsAreCheckedBeforeAnythingIsOpened) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Each case breaks one rule: "g" is no hex digit, "gif" is no accepted type, and the last two
  // give both sources and neither. Those two share one message, since exactly one source is
  // required.
  const std::vector<Case> cases{
      {{"--direct-path", "/x", "--media-key", "0g"}, "--media-key: invalid hex"},
      {{"--direct-path", "/x", "--type", "gif"}, "--type must be one of"},
      {{"--direct-path", "/x", "--url", "https://h/x"}, "give either --url or --direct-path"},
      {{"--media-key", "00"}, "give either --url or --direct-path"},
  };
  for (const auto& c : cases) {
    // Neither path exists, so a command that opened the store or the output before checking its
    // arguments would fail with some other error than the one expected.
    std::vector<const char*> argv{"wacli", "download", "--out", "/nonexistent/out", "--store",
                                  "/nonexistent/wa.db"};
    // The case's arguments follow the shared ones, so the first case passes 6 + 4 = 10 entries. No
    // null pointer ends the array; the count passed to Main is what bounds it.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    EXPECT_EQ(wacli::Main(static_cast<int>(argv.size()), argv.data(), out, err), wacli::kExitUsage)
        << c.error;
    // Only a part of the message is looked for, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
  }
}

}  // namespace
