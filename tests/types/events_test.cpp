/*
 * Checks what event handlers rely on: the texts made from reason codes, the type name each kind
 * reports, and the way back from an Event reference to a concrete kind. As yields a pointer, null
 * when the event is not of the requested type, and Is answers the same question as a bool. As also
 * reaches PermanentDisconnect, an interface shared by several kinds, so a handler can treat them
 * alike. The message source and receipt type values that events carry are tested here too. The
 * tests use plain values and need no connection.
 */
#include "types/events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/duration.h"
#include "util/format.h"

namespace events {
namespace {

using namespace std::chrono_literals;

TEST(ConnectFailureReasonTest, TextsAndLoggedOut) {
  struct Case {
    int code;
    const char* text;
    bool loggedOut;
  };
  // Logged out holds for 401, 403 and 406 only. The last two rows pin the fallback: a code without
  // a text of its own, 0 included, reads "unknown error" and does not count as a logout.
  const Case cases[] = {
      {401, "logged out from another device", true},
      {402, "account temporarily banned", false},
      {403, "primary device was logged out", true},
      {405, "client is out of date", false},
      {406, "logged out for unknown reason", true},
      {409, "client user agent was rejected", false},
      {413, "messenger crypto auth token has expired", false},
      {414, "messenger crypto auth token is invalid", false},
      {500, "unknown error", false},
      {0, "unknown error", false},
  };
  for (const auto& c : cases) {
    ConnectFailureReason r(c.code);
    // The code stays in the text even when it is unknown, so 500 gives "500: unknown error".
    // NumberString is the part before the colon.
    EXPECT_EQ(r.String(), std::to_string(c.code) + ": " + c.text);
    EXPECT_EQ(r.NumberString(), std::to_string(c.code));
    EXPECT_EQ(r.IsLoggedOut(), c.loggedOut) << c.code;
    EXPECT_EQ(fmt::format("{}", r), r.String());
  }
}

TEST(TempBanReasonTest, Texts) {
  // 105 and 999 share one text, the fallback for codes without their own; the number in front
  // still tells them apart.
  const std::pair<int, const char*> cases[] = {
      {101, "you sent too many messages to people who don't have you in their address books"},
      {102, "too many people blocked you"},
      {103, "you created too many groups with people who don't have you in their address books"},
      {104, "you sent the same message to too many people"},
      {105, "you may have violated the terms of service (unknown error)"},
      {106, "you sent too many messages to a broadcast list"},
      {999, "you may have violated the terms of service (unknown error)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(TempBanReason(code).String(), std::to_string(code) + ": " + text);
  }
}

TEST(PermanentDisconnectTest, Descriptions) {
  LoggedOut lo;
  lo.Reason = kConnectFailureMainDeviceGone;
  TemporaryBan ban;
  // Expire is left unset for now, so the ban's text ends after the reason.
  ban.Code = TempBanReason(102);
  ConnectFailure cf;
  cf.Reason = ConnectFailureReason(500);
  StreamReplaced sr;
  ClientOutdated co;
  CATRefreshError cat;
  // Held as Event pointers so that the loop starts from the base, as a handler does. The ban row
  // says "temporarily banned" twice because the description puts its own prefix before the whole
  // of ban.String().
  const std::pair<const Event*, const char*> cases[] = {
      {&lo, "403: primary device was logged out"},
      {&sr, "stream replaced"},
      {&co, "client outdated"},
      {&cat, "CAT refresh failed"},
      {&ban, "temporarily banned: You've been temporarily banned: 102: too many people blocked you"},
      {&cf, "connect failure: 500: unknown error"},
  };
  for (const auto& [evt, text] : cases) {
    // PermanentDisconnect is not the event's own kind, so this checks the conversion from the
    // Event base to a second interface.
    const auto* pd = As<PermanentDisconnect>(*evt);
    ASSERT_NE(pd, nullptr) << evt->TypeName();
    EXPECT_EQ(pd->PermanentDisconnectDescription(), text);
  }
  // These two also concern the connection, yet are not permanent, so the conversion has to give
  // null.
  EXPECT_EQ(As<PermanentDisconnect>(StreamError{}), nullptr);
  EXPECT_EQ(As<PermanentDisconnect>(Disconnected{}), nullptr);

  // Setting a duration adds the expiry sentence. Hours are not folded into days and zero seconds
  // are still printed: 36h + 30min reads "36h30m0s".
  ban.Expire = 36h + 30min;
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 102: too many people blocked you. The ban expires in "
            "36h30m0s");
}

TEST(MessageSourceTest, SourceStringAndIncomingBroadcast) {
  types::MessageSource src;
  src.Chat = types::NewJID("123", types::kDefaultUserServer);
  // Equal sender and chat print once. Below, changing only the device makes them differ, which
  // brings in the "sender in chat" form.
  src.Sender = src.Chat;
  EXPECT_EQ(src.SourceString(), "123@s.whatsapp.net");
  src.Sender.Device = 4;
  EXPECT_EQ(src.SourceString(), "123:4@s.whatsapp.net in 123@s.whatsapp.net");

  types::MessageInfo info;
  // A broadcast counts as incoming when it is not from the own account or when a list owner is
  // set, provided the chat is a broadcast list. The steps walk through this: not from me gives
  // true, from me gives false, and from me with owner 555 gives true again.
  info.Chat = types::NewJID("list1", types::kBroadcastServer);
  info.Sender = types::NewJID("999", types::kDefaultUserServer);
  EXPECT_TRUE(info.IsIncomingBroadcast());  // operations are the info's own
  info.IsFromMe = true;
  EXPECT_FALSE(info.IsIncomingBroadcast());
  info.BroadcastListOwner = types::NewJID("555", types::kDefaultUserServer);
  EXPECT_TRUE(info.IsIncomingBroadcast());
  // The status chat is on the broadcast server but is not a list, so the result is false although
  // the owner is still set.
  info.Chat = types::StatusBroadcastJID();
  info.IsFromMe = false;
  EXPECT_FALSE(info.IsIncomingBroadcast());
}

TEST(ReceiptTypeTest, DebugForm) {
  // Known values print the name of their constant. Others, such as "retry" below, print as a
  // constructor call with the text quoted, while plain formatting gives the bare text.
  EXPECT_EQ(types::kReceiptTypeDelivered.GoString(), "types.ReceiptTypeDelivered");
  EXPECT_EQ(types::kReceiptTypeRead.GoString(), "types.ReceiptTypeRead");
  EXPECT_EQ(types::kReceiptTypeReadSelf.GoString(), "types.ReceiptTypeReadSelf");
  EXPECT_EQ(types::kReceiptTypePlayed.GoString(), "types.ReceiptTypePlayed");
  EXPECT_EQ(types::ReceiptType("retry").GoString(), "types.ReceiptType(\"retry\")");
  EXPECT_EQ(fmt::format("{}", types::ReceiptType("sender")), "sender");
}

// Every kind reports its own name, also through the base.
template <class... Ts>
void CheckTypeNames(std::set<std::string>& seen) {
  (
      [&] {
        // The comma fold runs this lambda once per type, and Ts is a single type inside it. Each
        // kind therefore has to be default constructible.
        Ts evt;
        const Event& base = evt;
        // Called through the base reference, so a kind that failed to override TypeName would show
        // up here.
        EXPECT_EQ(std::string(base.TypeName()), Ts::kTypeName);
        EXPECT_EQ(std::string(Ts::kTypeName).rfind("*events.", 0), 0u) << Ts::kTypeName;
        // insert reports false for a name already in the set, which catches two kinds sharing one
        // name.
        EXPECT_TRUE(seen.insert(Ts::kTypeName).second) << "duplicate " << Ts::kTypeName;
        EXPECT_TRUE(Is<Ts>(base));
      }(),
      ...);
}

TEST(EventTest, EveryKindHasItsOwnTypeName) {
  std::set<std::string> seen;
  // A new kind is covered only once it is added to this list, and the count below has to grow with
  // it.
  CheckTypeNames<Connected, Disconnected, ConnectFailure, LoggedOut, StreamReplaced, StreamError,
                 TemporaryBan, ClientOutdated, CATRefreshError, ManualLoginReconnect,
                 KeepAliveTimeout, KeepAliveRestored, OfflineSyncPreview, OfflineSyncCompleted,
                 QRScannedWithoutMultidevice, QR, PairSuccess, PairError, Message,
                 UndecryptableMessage, FBMessage, IdentityChange, Receipt, Picture, Blocklist,
                 PrivacySettings, UserAbout, NewsletterJoin, NewsletterLeave, NewsletterMuteChange,
                 NewsletterLiveUpdate, PushName, BusinessName, GroupInfo, JoinedGroup, AppState,
                 AppStateSyncComplete, Contact, PushNameSetting, Pin, Star, DeleteForMe, Mute,
                 Archive, MarkChatAsRead, ClearChat, DeleteChat, UnarchiveChatsSetting,
                 UserStatusMute, LabelEdit, LabelAssociationChat, LabelAssociationMessage,
                 HistorySync, MediaRetry, CallOffer, CallAccept, CallPreAccept, CallTransport,
                 CallOfferNotice, CallRelayLatency, CallTerminate, CallReject, UnknownCallEvent,
                 Presence, ChatPresence>(seen);
  EXPECT_EQ(seen.size(), 65u);
}

TEST(EventTest, HandlersTellKindsApart) {
  Message msg;
  msg.Info.ID = "ABC";
  // From here on only the base type is visible, as in a handler.
  const Event& evt = msg;
  ASSERT_NE(As<Message>(evt), nullptr);
  EXPECT_EQ(As<Message>(evt)->Info.ID, "ABC");
  EXPECT_EQ(As<LoggedOut>(evt), nullptr);
  EXPECT_EQ(fmt::format("Dropping event of type {}, channel is closed", evt.TypeName()),
            "Dropping event of type *events.Message, channel is closed");
}

TEST(FBMessageTest, KindAccessors) {
  FBMessage fb;
  // With no message set, both accessors return null instead of failing.
  EXPECT_EQ(fb.GetConsumerApplication(), nullptr);
  EXPECT_EQ(fb.GetArmadillo(), nullptr);
  auto consumer = std::make_shared<const WAConsumerApplication::ConsumerApplication>();
  fb.Message = consumer;
  // The accessor returns a pointer to the very object that was assigned, not to a copy.
  EXPECT_EQ(fb.GetConsumerApplication(), consumer.get());
  EXPECT_EQ(fb.GetArmadillo(), nullptr);
  // Assigning another kind replaces the consumer message. The field is then filled, yet the
  // accessor gives null, so null does not mean that no message came.
  fb.Message = FBUnsupportedMessage{"voip"};
  EXPECT_EQ(fb.GetConsumerApplication(), nullptr);
}

}  // namespace
}  // namespace events
