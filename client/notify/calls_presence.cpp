// Calls, presence and chat state: the client takes part in none of them; it
// turns their nodes into events. Call nodes are acknowledged; presence and
// chat-state nodes are not.
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "types/events/call.h"
#include "types/events/identity.h"
#include "util/format.h"

namespace client {

namespace {

// Sorts call nodes by the tag of their single child, copies the shared sender, time and call
// fields into the matching event type, and falls back to an unknown-call event for other shapes.
// Every path through the call handler dispatches one event and then runs the callback obtained at
// its start. The chat-state and presence handlers have no such callback: when a node cannot be
// read they log a warning and return without an event.
template <class Event>
void FillBase(Event& evt, const types::BasicCallMeta& base, const binary::Node& child) {
  // Assigning through a base reference overwrites only the BasicCallMeta part, so the event's
  // other fields keep their values.
  static_cast<types::BasicCallMeta&>(evt) = base;
  // The event gets its own shared copy, because child is only a reference into the handler's node
  // and a listener may keep the event longer.
  evt.Data = std::make_shared<const binary::Node>(child);
}

}  // namespace

void ClientImpl::handleCallEvent(const binary::Node& node) {
  // Both ways out of this method call finish after dispatchEvent; a new early return has to do the
  // same.
  auto finish = maybeDeferredAck(node);
  const binary::Nodes& children = node.GetChildren();
  if (children.size() != 1) {
    events::UnknownCallEvent evt;
    evt.Node = std::make_shared<const binary::Node>(node);
    dispatchEvent(evt);
    finish();
    return;
  }
  const binary::Node& child = children[0];
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  types::BasicCallMeta base;
  // Sender and time sit on the outer node, creator and id on its child. All are read as optional,
  // so a call lacking one of them is still reported, with that field empty.
  base.From = ag.OptionalJIDOrEmpty("from");
  base.Timestamp = ag.OptionalUnixTime("t");
  base.CallCreator = cag.OptionalJIDOrEmpty("call-creator");
  base.CallID = cag.OptionalString("call-id");
  types::CallRemoteMeta remote;
  remote.RemotePlatform = ag.OptionalString("platform");
  remote.RemoteVersion = ag.OptionalString("version");

  // Takes the event by value and is instantiated once per event type; the type must derive from
  // both BasicCallMeta and CallRemoteMeta. Branches that call FillBase directly do not pass on
  // platform and version.
  auto with_remote = [&](auto evt) {
    FillBase(evt, base, child);
    static_cast<types::CallRemoteMeta&>(evt) = remote;
    dispatchEvent(evt);
  };
  const std::string& tag = child.Tag;
  if (tag == "offer") {
    with_remote(events::CallOffer{});
  } else if (tag == "accept") {
    with_remote(events::CallAccept{});
  } else if (tag == "preaccept") {
    with_remote(events::CallPreAccept{});
  } else if (tag == "transport") {
    with_remote(events::CallTransport{});
  } else if (tag == "offer_notice") {
    events::CallOfferNotice evt;
    FillBase(evt, base, child);
    evt.Media = cag.OptionalString("media");
    evt.Type = cag.OptionalString("type");
    dispatchEvent(evt);
  } else if (tag == "relaylatency") {
    events::CallRelayLatency evt;
    FillBase(evt, base, child);
    dispatchEvent(evt);
  } else if (tag == "terminate") {
    events::CallTerminate evt;
    FillBase(evt, base, child);
    evt.Reason = cag.OptionalString("reason");
    dispatchEvent(evt);
  } else if (tag == "reject") {
    events::CallReject evt;
    FillBase(evt, base, child);
    dispatchEvent(evt);
  } else {
    events::UnknownCallEvent evt;
    // Keeps the outer node, not just the child, so a listener can still read the attributes that
    // were not decoded.
    evt.Node = std::make_shared<const binary::Node>(node);
    dispatchEvent(evt);
  }
  finish();
}

void ClientImpl::handleChatState(const binary::Node& node) {
  auto [source, err] = parseMessageSource(node, true, ownIdentities());
  if (!err.ok()) {
    Log->Warnf("Failed to parse chat state update: {}", err);
    return;
  }
  const binary::Nodes& children = node.GetChildren();
  if (children.size() != 1) {
    Log->Warnf("Failed to parse chat state update: unexpected number of children in element ({})",
               children.size());
    return;
  }
  const binary::Node& child = children[0];
  // An unknown state is only logged; the event still goes out with the raw tag as its State.
  if (child.Tag != "composing" && child.Tag != "paused") {
    Log->Warnf("Unrecognized chat presence state {}", child.Tag);
  }
  events::ChatPresence evt;
  static_cast<types::MessageSource&>(evt) = source;
  evt.State = child.Tag;
  auto cag = child.AttrGetter();
  evt.Media = cag.OptionalString("media");
  dispatchEvent(evt);
}

void ClientImpl::handlePresence(const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Presence evt;
  // A missing or bad sender is not handled here: ag collects the error, and the single check
  // before dispatch drops the event.
  evt.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '{}' in presence event from {}", type, evt.From);
  }
  const std::string last = ag.OptionalString("last");
  // The word "deny" is not a time, so it must not reach UnixTime, whose error would discard the
  // whole event. With "deny" or no value, LastSeen stays unset.
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  if (!ag.OK()) {
    Log->Warnf("Error parsing presence event: {}", ag.Error());
    return;
  }
  dispatchEvent(evt);
}

}  // namespace client
