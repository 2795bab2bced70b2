// Version-3 payloads: the message-transport framing around an application
// message of one of the sub-protocols.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "types/events/message.h"
#include "util/error.h"

namespace client {

// The fixed error of a sub-protocol payload of another version than its
// message type expects; matched through the text "unsupported subprotocol
// version 3 in *WAMsgApplication.MessageApplication (expected 2)".
const util::Error& ErrUnsupportedSubprotocolVersion();

// The version every application payload carries, and that of the messages
// inside its sub-protocol payload.
inline constexpr int32_t kFBMessageApplicationVersion = 2;
inline constexpr int32_t kFBSubProtocolVersion = 1;

// Decodes a version-3 plaintext into out's Transport, Application and
// Message. Transport is set as soon as it parsed, Application once the
// application payload decoded; Message stays empty for a transport without
// payload. A failure may leave out partly filled.
util::Error decodeArmadillo(std::span<const uint8_t> plaintext, events::FBMessage& out);

}  // namespace client
