// Device lists: what the service answers about a user's devices, and the
// participant-list hash computed over device lists.
#pragma once

#include <string>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"

namespace client {

// One user's known devices, in the order the service listed them.
struct DeviceCache {
  std::vector<types::JID> devices;
  // For usync answers the participant-list hash of `devices`; for Messenger
  // users the "dhash" the service sent.
  std::string dhash;
};

// The devices in a usync "devices" element: the "device" children of its
// first "device-list", each the user JID with that device number.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices);

// The devices in a Messenger "devices" element (no "device-list" level).
DeviceCache parseFBDeviceList(const types::JID& user, const binary::Node& devices);

// "2:" and the Base64 (no padding) of the first 6 bytes of the SHA-256 of
// the devices' ADString forms, sorted and concatenated.
std::string participantListHashV2(const std::vector<types::JID>& devices);

}  // namespace client
