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

}  // namespace

std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices) {
  std::vector<types::JID> out;
  if (devices.Tag != "devices") return out;
  auto list = devices.GetOptionalChildByTag("device-list");
  if (!list) return out;
  for (const auto& child : list->GetChildren()) {
    if (auto id = DeviceID(child)) out.push_back(WithDevice(user, *id));
  }
  return out;
}

DeviceCache parseFBDeviceList(const types::JID& user, const binary::Node& devices) {
  DeviceCache out;
  for (const auto& child : devices.GetChildren()) {
    if (auto id = DeviceID(child)) out.devices.push_back(WithDevice(user, *id));
  }
  auto ag = devices.AttrGetter();
  out.dhash = ag.OptionalString("dhash");
  return out;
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
