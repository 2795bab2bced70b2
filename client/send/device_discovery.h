// Device lists: what the service answers about a user's devices, and the
// participant-list hash computed over device lists.
#pragma once

#include <string>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"
#include "util/logger.h"

namespace client {

// One user's known devices, in the order the service listed them.
struct DeviceCache {
  std::vector<types::JID> devices;
  // For usync answers the participant-list hash of `devices`; for Messenger
  // users the "dhash" the service sent.
  std::string dhash;
};

// The most devices kept for one user from a list the service sends; more
// than any account has. Every device costs a prekey bundle, a session and a
// child of the message node, so a longer list is cut rather than believed.
inline constexpr size_t kMaxDevicesPerUser = 64;

// What reading one user's device list left out: devices listed again, and
// devices beyond the first kMaxDevicesPerUser distinct ones.
struct DeviceListCut {
  size_t duplicates = 0;
  size_t overLimit = 0;
  bool Any() const { return duplicates != 0 || overLimit != 0; }
};

// The devices in a usync "devices" element: the "device" children of its
// first "device-list", each the user JID with that device number, without
// repeats and at most kMaxDevicesPerUser of them; `cut` (when given) says
// what was left out.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices,
                                        DeviceListCut* cut = nullptr);

// The devices in a Messenger "devices" element (no "device-list" level),
// bounded as above.
DeviceCache parseFBDeviceList(const types::JID& user, const binary::Node& devices,
                              DeviceListCut* cut = nullptr);

// Logs at warning level what a device list of `user` lost, if anything.
void logDeviceListCut(const util::LoggerPtr& log, const types::JID& user, const DeviceListCut& cut);

// "2:" and the Base64 (no padding) of the first 6 bytes of the SHA-256 of
// the devices' ADString forms, sorted and concatenated.
std::string participantListHashV2(const std::vector<types::JID>& devices);

}  // namespace client
