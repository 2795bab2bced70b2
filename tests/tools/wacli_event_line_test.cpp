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

template <class T>
std::string LineType() {
  T evt;
  const nlohmann::json line = nlohmann::json::parse(wacli::EventLine(evt));
  return line.value("type", std::string());
}

template <class... Ts>
std::vector<std::string> LineTypes() {
  return {LineType<Ts>()...};
}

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
    EXPECT_TRUE(std::regex_match(t, std::regex("[a-z][a-z0-9_]*"))) << t;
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
  skdm.mutable_messagecontextinfo()->set_messagesecret("s");
  WAWebProtobufsE2E::Message text;
  text.set_conversation("halo");
  WAWebProtobufsE2E::Message both = skdm;
  both.set_conversation("halo");
  struct Case {
    const char* name;
    WAWebProtobufsE2E::Message message;
    nlohmann::json want;
  };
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
    evt.Info.Sender = types::NewADJID("6285555", 0, 2);
    evt.Info.IsGroup = true;
    evt.Info.ID = "G1";
    evt.RawMessage = std::make_shared<WAWebProtobufsE2E::Message>(c.message);
    evt.UnwrapRaw();
    EXPECT_EQ(nlohmann::json::parse(wacli::EventLine(evt)), c.want);
  }
}

TEST(WacliEventLine, ListenHelpDescribesTheLines) {
  const char* argv[] = {"wacli", "listen", "--help"};
  std::ostringstream out, err;
  EXPECT_EQ(wacli::Main(3, argv, out, err), wacli::kExitOK);
  for (const char* part : {"one JSON object per line", "\"offline_sync_completed\"",
                           "\"sender_key_distribution_message\"", "\"send_failed\""}) {
    EXPECT_NE(out.str().find(part), std::string::npos) << part << "\n" << out.str();
  }
}

}  // namespace
