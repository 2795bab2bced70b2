// The client payload sent in the last handshake message: a registration
// payload for a device that is not paired yet, a login payload for a paired
// one. Both start from a process-wide base payload (user agent, web info,
// connect type and reason) that only SetOSInfo changes.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/WACompanionReg.pb.h"
#include "proto/WAWebProtobufsWa6.pb.h"
#include "store/device.h"

namespace client {

using ClientPayload = WAWebProtobufsWa6::ClientPayload;

// Operating-system name and version announced before SetOSInfo is called.
inline constexpr std::string_view kDefaultOSName = "sorvix";

// Sets the device properties' os name and version, and the base user
// agent's osVersion and osBuildNumber to the version as "%d.%d.%d". Meant
// to be called once, before connecting; safe against concurrent payload
// building.
void SetOSInfo(std::string_view name, uint32_t primary, uint32_t secondary, uint32_t tertiary);

// Deep copies of the process-wide values.
ClientPayload BaseClientPayload();
WACompanionReg::DeviceProps GetDeviceProps();

// The login payload when the device has a JID, the registration payload
// when it has none. A JID that is present but empty is a programming error
// and stops the program with "GetClientPayload called with empty JID".
ClientPayload GetClientPayload(const store::Device& device);

// The two payloads on their own (GetClientPayload picks one).
ClientPayload GetLoginPayload(const types::JID& jid);
ClientPayload GetRegistrationPayload(const store::Device& device);

}  // namespace client
