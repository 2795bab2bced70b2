// Events of QR pairing.
#pragma once

#include <string>
#include <vector>

#include "types/events/event.h"
#include "types/jid.h"
#include "util/error.h"

namespace events {

// New QR codes to show, in the order the service sent the refs.
struct QR : EventOf<QR> {
  static constexpr const char* kTypeName = "*events.QR";
  std::vector<std::string> Codes;
};

// The phone linked this device.
struct PairSuccess : EventOf<PairSuccess> {
  static constexpr const char* kTypeName = "*events.PairSuccess";
  types::JID ID;  // the new own device address
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
};

// Linking failed after the phone scanned the code.
struct PairError : EventOf<PairError> {
  static constexpr const char* kTypeName = "*events.PairError";
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  util::Error Error;
};

}  // namespace events
