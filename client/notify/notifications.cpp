// Server notifications: the "notification" node handler dispatches by
// "type", and the handlers of the simple kinds (prekey counts, identity
// changes, app state updates, the account's own changes, pictures, status
// texts, media re-uploads). Device lists are in device_notifications.cpp,
// privacy settings and tokens in privacy.cpp, channels in
// newsletter_notifications.cpp.
//
// This folder, client/notify/, handles the service's notifications (their
// parsers and the device, channel and privacy notifications) and the other
// nodes peers' state arrives in: calls, presence and chat state
// (calls_presence.cpp). Group notifications are read in client/groups/.
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/notify/notification_parsers.h"
#include "client/prekeys/prekeys.h"
#include "types/events/group.h"
#include "types/events/history.h"
#include "types/events/identity.h"
#include "util/format.h"

namespace client {

// Picks the handler by the node's type attribute. Kinds called directly finish their work before
// finish() runs. For kinds given to on_own_task, finish() runs once the task is submitted, so
// their result cannot influence it. A type that matches no branch is logged and still reaches
// finish().
void ClientImpl::handleNotification(const binary::Node& node) {
  const binary::Value* type_attr = node.Attrs.Find("type");
  const std::string* type = type_attr ? type_attr->AsString() : nullptr;
  // Without a type the service gets no acknowledgement either.
  if (type == nullptr) return;
  auto finish = maybeDeferredAck(node);
  using Handler = void (ClientImpl::*)(const util::Context&, const binary::Node&);
  // The slow kinds run on a task of their own and may overlap with each
  // other and with the node-handling task; the client's lifetime ends them.
  auto on_own_task = [this, &node, &type](Handler handler) {
    // The task can outlive the caller's node, so it gets a copy. The shared pointer lets the
    // lambda be copied without duplicating the node tree again.
    auto copy = std::make_shared<const binary::Node>(node);
    // A refused task is only logged. Control still falls through to finish(), so the notification
    // is dropped here and not tried again.
    if (!submitTask([this, handler, copy] {
          (this->*handler)(lifetime(), *copy);
          // Called after the handler has returned, whether or not it succeeded, because the
          // handlers report failures only in the log.
          if (notifyState.notificationTaskDone) notifyState.notificationTaskDone(*copy);
        })) {
      Log->Debugf("Not handling {} notification, the client is shutting down", *type);
    }
  };
  const util::Context& ctx = lifetime();
  const std::string& t = *type;
  if (t == "encrypt") {
    on_own_task(&ClientImpl::handleEncryptNotification);
  } else if (t == "server_sync") {
    on_own_task(&ClientImpl::handleAppStateNotification);
  } else if (t == "account_sync") {
    on_own_task(&ClientImpl::handleAccountSyncNotification);
  } else if (t == "devices") {
    // Runs on the calling task, like the other branches that call their handler directly, so a
    // slow handler here delays finish() and whatever the caller does next.
    handleDeviceNotification(ctx, node);
  } else if (t == "fbid:devices") {
    handleFBDeviceNotification(ctx, node);
  } else if (t == "w:gp2") {
    handleGroupNotification(node);
  } else if (t == "picture") {
    handlePictureNotification(ctx, node);
  } else if (t == "mediaretry") {
    handleMediaRetryNotification(ctx, node);
  } else if (t == "privacy_token") {
    handlePrivacyTokenNotification(ctx, node);
  } else if (t == "link_code_companion_reg") {
    on_own_task(&ClientImpl::handleCodePairNotificationTask);
  } else if (t == "newsletter") {
    handleNewsletterNotification(ctx, node);
  } else if (t == "mex") {
    handleMexNotification(ctx, node);
  } else if (t == "status") {
    handleStatusNotification(ctx, node);
  } else {
    Log->Debugf("Unhandled notification with type {}", t);
  }
  finish();
}

void ClientImpl::handleCodePairNotificationTask(const util::Context&, const binary::Node& node) {
  // Logs its own failure; there is nothing else to do with it.
  (void)handleCodePairNotification(node);
}

// The hook has three outcomes: an error is logged, a null event means there is nothing to report,
// and otherwise the event is dispatched. With the hook unset the node is only logged.
void ClientImpl::handleGroupNotification(const binary::Node& node) {
  if (!notifyState.parseGroupNotification) {
    Log->Debugf("Group notifications are not handled yet, ignoring {}", node);
    return;
  }
  auto evt = notifyState.parseGroupNotification(node);
  if (!evt.ok()) {
    Log->Errorf("Failed to parse group notification: {}", evt.error());
    return;
  }
  if (*evt) dispatchEvent(**evt);
}

// The sender decides the meaning. From the server itself the node reports how many prekeys are
// left; from another sender an identity child says that this user's keys changed. Anything else is
// logged and ignored.
void ClientImpl::handleEncryptNotification(const util::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  const types::JID from = ag.JID("from");
  if (!ag.OK()) {
    Log->Debugf("Got unknown encryption notification from server: {}", node);
    return;
  }
  if (from == types::ServerJID()) {
    // Kept optional so that a missing or unreadable count differs from a real zero. A value of 0
    // is a valid count and goes on to the comparison below, while a missing one stops with a
    // warning and uploads nothing.
    std::optional<int64_t> value;
    if (auto count = node.GetOptionalChildByTag("count")) {
      auto cag = count->AttrGetter();
      auto [v, found] = cag.GetInt64("value", true);
      // Both checks are needed: found tells whether the attribute was there, OK() whether reading
      // it succeeded.
      if (found && cag.OK()) value = v;
    }
    if (!value) {
      Log->Warnf("Didn't get number of OTKs left in encryption notification {}", node.XMLString());
      return;
    }
    Log->Infof("Got prekey count from server: {}", node.XMLString());
    // The comparison is strict, so a count equal to kMinPreKeyCount uploads nothing and one below
    // it does.
    if (*value < kMinPreKeyCount) uploadPreKeys(ctx);
    return;
  }
  if (node.GetOptionalChildByTag("identity")) {
    const types::Time ts = ag.UnixTime("t");
    if (from.User.empty()) {
      // Never clear anything on behalf of a sender we cannot name.
      Log->Warnf("Ignoring identity change notification without a sender: {}", node.XMLString());
      return;
    }
    Log->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number",
                from, node.XMLString());
    // Deletion goes by from.User alone, so it covers the whole user and not just the device named
    // in the JID. An absent store is skipped, and a failed deletion is logged without stopping the
    // session cleanup or the event.
    if (Store->Identities) {
      if (util::Error err = Store->Identities->DeleteAllIdentities(ctx, from.User); !err.ok()) {
        Log->Warnf("Failed to delete all identities of {} from store after identity change: {}",
                   from, err);
      }
    }
    if (Store->Sessions) {
      if (util::Error err = Store->Sessions->DeleteAllSessions(ctx, from.User); !err.ok()) {
        Log->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from,
                   err);
      }
    }
    // Dispatched after both deletions were attempted, so a handler that reacts by sending a
    // message does not run ahead of the cleanup. Implicit is false because the change was
    // announced by a notification.
    events::IdentityChange evt;
    evt.JID = from;
    evt.Timestamp = ts;
    evt.Implicit = false;
    dispatchEvent(evt);
    return;
  }
  Log->Debugf("Got unknown encryption notification from server: {}", node);
}

// Fetches each named collection in turn. The version in the node is only logged and is not passed
// to the fetch hook.
void ClientImpl::handleAppStateNotification(const util::Context& ctx, const binary::Node& node) {
  for (const binary::Node& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    const int64_t version = ag.Int64("version");
    Log->Debugf("Got server sync notification that app state {} has updated to version {}", name,
                version);
    if (!notifyState.fetchAppStatePatch) {
      Log->Debugf("App state sync is not available yet, not fetching {}", name);
      continue;
    }
    util::Error err = notifyState.fetchAppStatePatch(ctx, name, /*full_sync=*/false,
                                         /*only_if_not_synced=*/false);
    if (err.ok()) continue;
    // A lost connection would fail the remaining collections too, so the loop ends here. Other
    // errors concern one collection: if the second of three fails that way, the third is still
    // fetched, but after a DisconnectedError it is not.
    if (err.As<DisconnectedError>() != nullptr || err.Is(ErrNotConnected())) {
      Log->Debugf(
          "Failed to sync app state after notification: {}, not trying to sync other states", err);
      return;
    }
    Log->Errorf("Failed to sync app state after notification: {}", err);
  }
}

// One notification can carry several items, and they are handled in the order of the children. An
// unknown item is logged and does not keep the later ones from being handled.
void ClientImpl::handleAccountSyncNotification(const util::Context& ctx, const binary::Node& node) {
  for (const binary::Node& child : node.GetChildren()) {
    if (child.Tag == "privacy") {
      handlePrivacySettingsNotification(ctx, child);
    } else if (child.Tag == "devices") {
      handleOwnDevicesNotification(ctx, child);
    } else if (child.Tag == "picture") {
      // The time is read from the notification node, not from the picture child. The event names
      // our own account and fills in nothing beyond the JID and the time.
      auto ag = node.AttrGetter();
      events::Picture evt;
      evt.JID = Store->GetJID().ToNonAD();
      evt.Timestamp = ag.UnixTime("t");
      dispatchEvent(evt);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      Log->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

void ClientImpl::handleBlocklist(const util::Context&, const binary::Node& child) {
  dispatchEvent(parseBlocklist(child, Log));
}

void ClientImpl::handlePictureNotification(const util::Context&, const binary::Node& node) {
  // One notification can yield several events or none; they are dispatched in the order the parser
  // returns them.
  for (const events::Picture& evt : parsePictureNotification(node, Log)) dispatchEvent(evt);
}

void ClientImpl::handleStatusNotification(const util::Context&, const binary::Node& node) {
  // An empty result from the parser means there is nothing to dispatch. The parser gets the
  // logger, so nothing more is logged here.
  if (auto evt = parseStatusNotification(node, Log)) dispatchEvent(*evt);
}

void ClientImpl::handleMediaRetryNotification(const util::Context&, const binary::Node& node) {
  // Unlike the picture and status parsers, this one gets no logger and returns its error, which is
  // why the failure is logged here.
  auto evt = parseMediaRetryNotification(node);
  if (!evt.ok()) {
    Log->Warnf("Failed to parse media retry notification: {}", evt.error());
    return;
  }
  dispatchEvent(*evt);
}

}  // namespace client
