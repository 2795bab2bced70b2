// Reading device lists and hashing them.
#include <algorithm>

#include "binary/attr_utility.h"
#include "client/send/device_discovery.h"
#include "util/crypto.h"
#include "util/format.h"

namespace client {

namespace {

// The device id of a "device" element, when it has a readable one.
std::optional<uint64_t> DeviceID(const binary::Node& device) {
  if (device.Tag != "device") return std::nullopt;
  auto ag = device.AttrGetter();
  auto [id, ok] = ag.GetInt64("id", true);
  if (!ok || !ag.OK()) return std::nullopt;
  return static_cast<uint64_t>(id);
}

types::JID WithDevice(const types::JID& user, uint64_t id) {
  types::JID d = user;
  d.Device = static_cast<uint16_t>(id & 0xFFFF);
  return d;
}

// Appends the device of each readable child, skipping repeats and keeping
// at most kMaxDevicesPerUser. The kept list is short, so a repeat is found
// by a scan of it; a long hostile list costs at most that per child.
void AppendDevices(const types::JID& user, const binary::Nodes& children,
                   std::vector<types::JID>& out, DeviceListCut* cut) {
  DeviceListCut counted;
  for (const auto& child : children) {
    auto id = DeviceID(child);
    if (!id) continue;
    types::JID device = WithDevice(user, *id);
    if (std::find(out.begin(), out.end(), device) != out.end()) {
      ++counted.duplicates;
    } else if (out.size() >= kMaxDevicesPerUser) {
      ++counted.overLimit;
    } else {
      out.push_back(std::move(device));
    }
  }
  if (cut) *cut = counted;
}

}  // namespace

std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices,
                                        DeviceListCut* cut) {
  std::vector<types::JID> out;
  if (cut) *cut = {};
  if (devices.Tag != "devices") return out;
  auto list = devices.GetOptionalChildByTag("device-list");
  if (!list) return out;
  AppendDevices(user, list->GetChildren(), out, cut);
  return out;
}

DeviceCache parseFBDeviceList(const types::JID& user, const binary::Node& devices,
                              DeviceListCut* cut) {
  DeviceCache out;
  AppendDevices(user, devices.GetChildren(), out.devices, cut);
  auto ag = devices.AttrGetter();
  out.dhash = ag.OptionalString("dhash");
  return out;
}

void logDeviceListCut(const util::LoggerPtr& log, const types::JID& user,
                      const DeviceListCut& cut) {
  if (!cut.Any()) return;
  log->Warnf(
      "Left out {} repeated devices and {} devices beyond the first {} in the device list of {}",
      cut.duplicates, cut.overLimit, kMaxDevicesPerUser, user);
}

std::string participantListHashV2(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  auto digest = util::crypto::Sha256(util::AsBytes(joined));
  std::string b64 = util::Base64Encode(util::ByteView(digest.data(), 6));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return fmt::format("2:{}", b64);
}

}  // namespace client
