// Events of calls. The client does not take part in calls; it reports them.
#pragma once

#include <memory>
#include <string>

#include "types/call.h"
#include "types/events/event.h"

namespace binary {
// A forward declaration is enough for the shared_ptr members below; code that reads a node's
// contents must include the full definition.
struct Node;
}

namespace events {

// Deriving from the two metadata structs puts their fields directly on the event, so handlers read
// them without going through a nested object.
struct CallOffer : EventOf<CallOffer>, types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr const char* kTypeName = "*events.CallOffer";
  std::shared_ptr<const binary::Node> Data;
};

struct CallAccept : EventOf<CallAccept>, types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr const char* kTypeName = "*events.CallAccept";
  std::shared_ptr<const binary::Node> Data;
};

// Declares the same bases and data as CallOffer, CallAccept and CallTransport, so handlers must
// tell these apart by kind.
struct CallPreAccept : EventOf<CallPreAccept>, types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr const char* kTypeName = "*events.CallPreAccept";
  std::shared_ptr<const binary::Node> Data;
};

struct CallTransport : EventOf<CallTransport>, types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr const char* kTypeName = "*events.CallTransport";
  std::shared_ptr<const binary::Node> Data;
};

// A group call offer, announced rather than rung.
struct CallOfferNotice : EventOf<CallOfferNotice>, types::BasicCallMeta {
  static constexpr const char* kTypeName = "*events.CallOfferNotice";
  std::string Media;  // "audio" or "video"
  std::string Type;
  std::shared_ptr<const binary::Node> Data;
};

// Like CallTerminate and CallReject, this kind has BasicCallMeta but not CallRemoteMeta, so code
// that reads an offer's remote fields cannot be reused here.
struct CallRelayLatency : EventOf<CallRelayLatency>, types::BasicCallMeta {
  static constexpr const char* kTypeName = "*events.CallRelayLatency";
  std::shared_ptr<const binary::Node> Data;
};

struct CallTerminate : EventOf<CallTerminate>, types::BasicCallMeta {
  static constexpr const char* kTypeName = "*events.CallTerminate";
  std::string Reason;
  std::shared_ptr<const binary::Node> Data;
};

struct CallReject : EventOf<CallReject>, types::BasicCallMeta {
  static constexpr const char* kTypeName = "*events.CallReject";
  std::shared_ptr<const binary::Node> Data;
};

// A call node of a kind the client does not know.
struct UnknownCallEvent : EventOf<UnknownCallEvent> {
  static constexpr const char* kTypeName = "*events.UnknownCallEvent";
  // With no BasicCallMeta base, the event offers nothing but this node, and call details have to
  // be read out of it.
  std::shared_ptr<const binary::Node> Node;
};

}  // namespace events
