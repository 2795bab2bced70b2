// The account's privacy settings (fetched once, cached, updated by
// "account_sync" notifications) and the privacy tokens contacts send.
#include <fmt/chrono.h>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/notify/notification_parsers.h"
#include "types/events/identity.h"
#include "util/format.h"

namespace client {

// Returns a copy, so a caller may change the result without touching the cache. With ignore_cache
// set the cached value is not read, but a successful reply still replaces it. On failure the cache
// keeps what it had.
util::Result<types::PrivacySettings> ClientImpl::TryFetchPrivacySettings(const util::Context& ctx,
                                                                         bool ignore_cache) {
  if (!ignore_cache) {
    // load() yields a shared pointer that keeps this snapshot alive while it is copied, even if
    // another task stores new settings meanwhile.
    if (auto cached = notifyState.privacySettingsCache.load()) return *cached;
  }
  InfoQuery q;
  q.Namespace = "privacy";
  q.Type = InfoQueryType::kGet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{"privacy", {}, {}}};
  q.Context = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) return resp.error();
  auto privacy = resp->GetOptionalChildByTag("privacy");
  if (!privacy) return NewElementMissingError("privacy", "response to privacy settings query");
  types::PrivacySettings settings;
  (void)parsePrivacySettings(*privacy, settings);  // only the settings matter here
  notifyState.privacySettingsCache.store(std::make_shared<const types::PrivacySettings>(settings));
  return settings;
}

// Applies a change on top of the full settings. The cache serves as the base when it is filled;
// otherwise the settings are queried first. If that query fails, the change is dropped and no
// event is sent.
void ClientImpl::handlePrivacySettingsNotification(const util::Context& ctx,
                                                   const binary::Node& child) {
  Log->Debugf("Parsing privacy settings change notification");
  auto settings = TryFetchPrivacySettings(ctx, false);
  if (!settings.ok()) {
    Log->Errorf("Failed to fetch privacy settings when handling change: {}", settings.error());
    return;
  }
  // The parser does two things: it writes the new values into settings and returns an event that
  // marks what changed. The cache update and NewSettings below therefore have to come after this
  // call.
  events::PrivacySettings evt = parsePrivacySettings(child, *settings);
  // The cached object is const and may be in use by other readers, so a new one replaces it
  // instead of being edited in place. Storing before the dispatch lets a handler that asks for the
  // settings see the change.
  notifyState.privacySettingsCache.store(std::make_shared<const types::PrivacySettings>(*settings));
  // Handlers get the settings as they are now, not only what changed.
  evt.NewSettings = *settings;
  dispatchEvent(evt);
}

void ClientImpl::handlePrivacyTokenNotification(const util::Context& ctx,
                                                const binary::Node& node) {
  // Our own ID is needed to parse the tokens, and it is gone once the device has been logged out
  // or deleted.
  const std::optional<types::JID> id = Store->GetID();
  if (!id) {
    Log->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto tokens = node.GetOptionalChildByTag("tokens");
  if (!tokens) {
    Log->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  const types::JID sender = ag.JID("from");
  if (!ag.OK()) {
    Log->Warnf("privacy_token notification didn't have a sender ({})", ag.Error());
    return;
  }
  // Tokens are saved one at a time, so a failure on one is logged and the rest are still stored. A
  // missing token store is turned into an error and takes the same path, once for each token.
  for (const store::PrivacyToken& token : parsePrivacyTokens(*tokens, sender, id->ToNonAD(), Log)) {
    util::Error err = Store->PrivacyTokens ? Store->PrivacyTokens->PutPrivacyTokens(ctx, {token})
                                           : util::NewError("no privacy token store");
    if (!err.ok()) {
      Log->Errorf("Failed to save privacy token from {}: {}", sender, err);
    } else {
      Log->Debugf("Stored privacy token from {} (ts: {:%Y-%m-%d %H:%M:%S} +0000 UTC)", sender,
                  fmt::gmtime(std::chrono::system_clock::to_time_t(token.Timestamp)));
    }
  }
}

}  // namespace client
