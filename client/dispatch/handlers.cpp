// The small node handlers of the switchboard: incoming "iq" requests from
// the server and "ib" elements.
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "util/format.h"

namespace client {

// Handles only requests with exactly one child that come from the server's own JID; others are
// dropped here without a reply.
void ClientImpl::handleIQ(const binary::Node& node) {
  const binary::Nodes& children = node.GetChildren();
  if (children.size() != 1) return;
  const binary::Value* from = node.Attrs.Find("from");
  // Null both when "from" is missing and when its value is not a JID, so one check below covers
  // both.
  const types::JID* jid = from ? from->AsJID() : nullptr;
  if (jid == nullptr || *jid != types::ServerJID()) return;
  const binary::Node& child = children.front();
  if (child.Tag == "pair-device") {
    // The handler gets the whole request, not just the child, so the outer attributes remain
    // available to it.
    handlePairDevice(node);
  } else if (child.Tag == "pair-success") {
    handlePairSuccess(node);
  }
}

void ClientImpl::handleIB(const binary::Node& node) {
  for (const binary::Node& child : node.GetChildren()) {
    if (child.Tag == "offline_preview") {
      auto ag = child.AttrGetter();
      events::OfflineSyncPreview evt;
      evt.Total = static_cast<int>(ag.Int("count"));
      evt.AppDataChanges = static_cast<int>(ag.Int("appdata"));
      evt.Messages = static_cast<int>(ag.Int("message"));
      evt.Notifications = static_cast<int>(ag.Int("notification"));
      evt.Receipts = static_cast<int>(ag.Int("receipt"));
      // Dispatched on this thread, so the application's handlers finish before the next child is
      // looked at.
      dispatchEvent(evt);
    } else if (child.Tag == "offline") {
      auto ag = child.AttrGetter();
      events::OfflineSyncCompleted evt;
      evt.Count = static_cast<int>(ag.Int("count"));
      dispatchEvent(evt);
    } else if (child.Tag == "downgrade_webclient") {
      // Goes through the task pool, so it may reach handlers after events from later children.
      dispatchEventAsync(std::make_shared<events::QRScannedWithoutMultidevice>());
    }
  }
}

}  // namespace client
