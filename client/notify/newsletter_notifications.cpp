// Channel notifications: live updates of a channel's messages ("newsletter")
// and membership changes delivered as JSON ("mex").
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "client/notify/notification_parsers.h"
#include "types/events/newsletter.h"
#include "util/format.h"

namespace client {

// Dispatches one live-update event per channel notification, with an empty message list if there
// are no updates, and at most one event per "update" child of a mex notification. The parsing is
// left to parseNewsletterMessages and parseMexUpdate.
void ClientImpl::handleNewsletterNotification(const util::Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  if (!ag.OK()) {
    Log->Debugf("Ignoring newsletter notification with unexpected attributes: {}", ag.Error());
    return;
  }
  if (auto updates = node.GetOptionalChildByTag("live_updates")) {
    evt.Messages = parseNewsletterMessages(*updates, Log);
  }
  dispatchEvent(evt);
}

void ClientImpl::handleMexNotification(const util::Context&, const binary::Node& node) {
  for (const binary::Node& update : node.GetChildrenByTag("update")) {
    const binary::Bytes* json = update.Content.AsBytes();
    // An update without byte content is skipped silently, and one that fails to decode is logged;
    // the remaining updates are still handled.
    if (json == nullptr) continue;
    auto evt = parseMexUpdate(*json);
    if (!evt.ok()) {
      Log->Errorf("Failed to unmarshal JSON in mex event: {}", evt.error());
      continue;
    }
    // A successful result may hold a null pointer, meaning no known change was found, so it is
    // tested before being dereferenced.
    if (*evt) dispatchEvent(**evt);
  }
}

}  // namespace client
