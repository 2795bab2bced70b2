// Device discovery for the send pipelines: the per-user device cache,
// filled by one user-sync query for WhatsApp users and by chunked queries
// for Messenger users.
#include <unordered_set>

#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "util/format.h"

namespace client {

util::Result<std::vector<types::JID>> ClientImpl::GetUserDevicesContext(
    const util::Context& ctx, const std::vector<types::JID>& jids) {
  // Held across the queries: concurrent lookups and device notifications
  // wait for each other rather than racing on the same users.
  std::lock_guard<std::mutex> lk(sendState.userDevicesCacheLock);
  std::vector<types::JID> devices;
  std::vector<types::JID> to_sync;
  std::vector<types::JID> fbid;
  for (const auto& jid : jids) {
    auto cached = sendState.userDevicesCache.find(jid);
    if (cached != sendState.userDevicesCache.end() && !cached->second.devices.empty()) {
      devices.insert(devices.end(), cached->second.devices.begin(), cached->second.devices.end());
    } else if (jid.Server == types::kMessengerServer) {
      fbid.push_back(jid);
    } else if (jid.IsBot()) {
      devices.push_back(jid);
    } else {
      to_sync.push_back(jid);
    }
  }
  if (!to_sync.empty()) {
    auto list = usync(ctx, to_sync, "query", "message",
                      binary::Nodes{binary::Node{"devices", {{"version", "2"}}, {}}});
    if (!list.ok()) return list.error();
    std::unordered_set<types::JID> answered;
    for (const auto& user : list->GetChildren()) {
      if (user.Tag != "user") continue;
      auto ag = user.AttrGetter();
      auto [jid, ok] = ag.GetJID("jid", true);
      if (!ok) continue;
      // A user listed twice would count its devices twice.
      if (!answered.insert(jid).second) {
        Log->Warnf("Left out a repeated entry for {} in the usync answer", jid);
        continue;
      }
      auto devices_node = user.GetOptionalChildByTag("devices");
      DeviceListCut cut;
      std::vector<types::JID> user_devices =
          devices_node ? parseDeviceList(jid, *devices_node, &cut) : std::vector<types::JID>{};
      logDeviceListCut(Log, jid, cut);
      std::string hash = participantListHashV2(user_devices);
      devices.insert(devices.end(), user_devices.begin(), user_devices.end());
      sendState.userDevicesCache[jid] = DeviceCache{std::move(user_devices), std::move(hash)};
    }
  }
  if (!fbid.empty()) {
    auto fb = getFBIDDevices(ctx, fbid);
    if (!fb.ok()) return fb.error();
    devices.insert(devices.end(), fb->begin(), fb->end());
  }
  return devices;
}

}  // namespace client
