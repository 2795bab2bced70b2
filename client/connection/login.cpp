// The service's answer to a login attempt: "success" or "failure".
#include <chrono>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/connection/client_version.h"
#include "client/prekeys/prekeys.h"
#include "types/connect_failure_reason.h"
#include "types/temp_ban_reason.h"
#include "util/format.h"

namespace client {

namespace {

// A span of seconds from the service, saturated at the limits of
// types::Duration (about 292 years either way) instead of overflowing, as
// the times it sends are.
types::Duration DurationFromSeconds(int64_t seconds) {
  constexpr int64_t kMax = types::Duration::max().count() / 1'000'000'000;
  if (seconds > kMax) return types::Duration::max();
  if (seconds < -kMax) return types::Duration::min();
  return std::chrono::seconds(seconds);
}

}  // namespace

void ClientImpl::handleConnectSuccess(const binary::Node& node) {
  Log->Infof("Successfully authenticated");
  LastSuccessfulConnectUnixMilli.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // The back-off is cleared once this connection has stayed up for a while
  // (see onDisconnect), so a service that accepts the login and then drops
  // the stream again is not hammered.
  loggedInAtMilli_.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
  isLoggedIn_.store(true);

  auto ag = node.AttrGetter();
  types::JID lid = ag.JID("lid");
  if (Store && Store->GetLID().IsEmpty() && !lid.IsEmpty()) {
    Store->SetLID(lid);
    if (util::Error err = Store->Save(util::Context::Background()); !err.ok()) {
      Log->Warnf("Failed to save device after updating LID: {}", err);
    } else {
      Log->Infof("Updated LID to {}", lid);
    }
    StoreLIDPNMapping(util::Context::Background(), lid, Store->GetJID());
  }
  submitTask([this] { postLogin(); });
}

// The steps after a login: the prekey check, the passive flag, the event and
// the wake-up of WaitForConnection.
void ClientImpl::postLogin() {
  util::Context ctx = util::Context::WithCancel(lifetime_);
  if (Store && Store->PreKeys) {
    auto db_count = Store->PreKeys->UploadedPreKeyCount(ctx);
    auto server_count = db_count.ok() ? getServerPreKeyCount(ctx) : util::Result<int>(0);
    if (!db_count.ok()) {
      Log->Errorf("Failed to get number of prekeys in database: {}", db_count.error());
    } else if (!server_count.ok()) {
      Log->Warnf("Failed to get number of prekeys on server: {}", server_count.error());
    } else {
      Log->Debugf("Database has {} prekeys, server says we have {}", *db_count, *server_count);
      if (*db_count < kMinPreKeyCount || *server_count < kMinPreKeyCount) {
        uploadPreKeys(ctx);
        if (auto after = getServerPreKeyCount(ctx); after.ok()) {
          Log->Infof("Prekey count after upload: {}", *after);
        } else {
          Log->Warnf("Failed to get number of prekeys on server: {}", after.error());
        }
      }
    }
  }
  if (util::Error err = SetPassive(ctx, false); !err.ok()) {
    Log->Warnf("Failed to send post-connect passive IQ: {}", err);
  }
  ctx.Cancel();
  {
    // A pairing whose confirmation brought this login reports its outcome
    // first.
    std::lock_guard<std::mutex> pairing(pairingState.pairingMu);
  }
  dispatchEvent(events::Connected{});
  closeSocketWait();
}

void ClientImpl::handleConnectFailure(const binary::Node& node) {
  auto ag = node.AttrGetter();
  const int code = static_cast<int>(ag.Int("reason"));
  const events::ConnectFailureReason reason(code);
  const std::string message = ag.OptionalString("message");

  // 413/414 hold the read lock while the token is refreshed so a reconnect
  // cannot start before it ends; 500/503 (and 413/414 without a refresher)
  // are left to the automatic reconnect; everything else ends the session.
  const bool cat = code == 413 || code == 414;
  const bool refresh = cat && RefreshCAT != nullptr;
  std::shared_lock<std::shared_mutex> cat_lock(socketLock_, std::defer_lock);
  if (refresh) {
    cat_lock.lock();
  } else if (code != 500 && code != 503 && !cat) {
    expectDisconnect();
  }

  if (code == 403) {
    Log->Debugf("Message for 403 connect failure: {} / {}",
                ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    Log->Infof("Got {} connect failure, sending LoggedOut event and deleting session",
               reason.String());
    auto evt = std::make_shared<events::LoggedOut>();
    evt->OnConnect = true;
    evt->Reason = reason;
    dispatchEventAsync(evt);
    if (Store) {
      if (util::Error err = Store->Delete(util::Context::Background()); !err.ok()) {
        Log->Warnf("Failed to delete store after {} failure: {}", code, err);
      }
    }
  } else if (code == 402) {
    Log->Warnf("Temporary ban connect failure: {}", node.XMLString());
    auto evt = std::make_shared<events::TemporaryBan>();
    evt->Code = events::TempBanReason(static_cast<int>(ag.Int("code")));
    evt->Expire = DurationFromSeconds(ag.Int64("expire"));
    dispatchEventAsync(evt);
  } else if (code == 405) {
    Log->Errorf("Client outdated (405) connect failure (client version: {})",
                CurrentClientVersion().String());
    dispatchEventAsync(std::make_shared<events::ClientOutdated>());
  } else if (refresh) {
    Log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", code, message);
    if (util::Error err = RefreshCAT(); !err.ok()) {
      Log->Errorf("Failed to refresh CAT: {}", err);
      expectDisconnect();
      auto evt = std::make_shared<events::CATRefreshError>();
      evt->Error = err;
      dispatchEventAsync(evt);
    }
  } else if (code == 500 || code == 503 || cat) {
    Log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", code,
               message);
  } else {
    Log->Warnf("Unknown connect failure: {}", node.XMLString());
    auto evt = std::make_shared<events::ConnectFailure>();
    evt->Reason = reason;
    evt->Message = message;
    evt->Raw = std::make_shared<binary::Node>(node);
    dispatchEventAsync(evt);
  }
}

}  // namespace client
